// What a relay can make the relay client write by repeating messages at its own pace: a few
// lines a second of each kind, the rest counted, and no line longer than a few hundred bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/ws_peer.h"
#include "transport/e2e_crypto.h"
#include "transport/ws_client.h"

namespace {

using namespace std::chrono_literals;

constexpr uint8_t kText = 1;
constexpr uint8_t kBinary = 2;
const std::string kId = "dddddddd-0000-4000-8000-000000000004";
const std::string kMarker = "ffffffff-0000-4000-8000-00000000000f";

std::string request(const std::string& id) {
    return R"({"type":"session_request","session_id":")" + id + R"("})";
}
std::string end(const std::string& id) {
    return R"({"type":"session_end","session_id":")" + id + R"("})";
}
std::string numbered_id(int i) {
    std::string number = std::to_string(i);
    return "00000000-0000-4000-8000-" + std::string(12 - number.size(), '0') + number;
}

struct Message {
    uint8_t opcode;
    std::string payload;
};

struct Flood {
    const char* name;
    int repeats;
    // The messages of repeat i; `key` is a viewer's public key exchange frame for kId.
    std::vector<Message> (*messages)(int i, const std::string& key);
    bool session_first;  // kId is ready before the flood
    std::vector<std::string> lines;
    // Lines each session writes once (its first of a kind): under the roomier bound of first
    // lines.
    std::vector<std::string> first_lines = {};
};

void PrintTo(const Flood& flood, std::ostream* os) {
    *os << flood.name;
}

// A client connected to a relay played by the test.
class RelayPlayedByTest : public testing::Test {
  protected:
    void SetUp() override {
        client_.on_session_closed([this](const std::string& id) {
            std::lock_guard lock(mutex_);
            closed_.push_back(id);
            changed_.notify_all();
        });
        auto connected = std::async(std::launch::async, [&] {
            return client_.connect("http://127.0.0.1:" + std::to_string(listener_.port()), "m",
                                   "t");
        });
        relay_ = listener_.accept();
        ASSERT_TRUE(relay_);
        ASSERT_TRUE(connected.get());
        key_frame_ = key_exchange(kId);
    }

    // A viewer's key exchange for the session, with a new key.
    static std::string key_exchange(const std::string& id) {
        E2ECrypto viewer;
        EXPECT_TRUE(viewer.generate_keypair());
        const auto key = viewer.get_public_key();
        return id + '\x06' + std::string(key.begin(), key.end());
    }

    // Returns once the relay thread has handled everything sent before: the end of a session
    // never had is reported after it.
    void settle() {
        ASSERT_TRUE(relay_->send_frame(kText, end(kMarker)));
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(
            lock, 60s,
            [&] { return std::find(closed_.begin(), closed_.end(), kMarker) != closed_.end(); }))
            << "the client never handled the end of " << kMarker;
        closed_.clear();
    }

    // Before the client: a sink added while the relay thread logs is a race.
    test::LogCapture log_;
    test::WsListener listener_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> closed_;
    WsClient client_;
    std::unique_ptr<test::WsPeer> relay_;
    std::string key_frame_;
};

class WsClientLogFlood : public RelayPlayedByTest, public testing::WithParamInterface<Flood> {};

// While one viewer repeats its key exchange and others join and leave as fast as the relay
// likes, another viewer's start, key exchange and end are each written; what the first one
// repeats is still cut.
TEST_F(RelayPlayedByTest, EachSessionsFirstLinesOfEachKindAreWritten) {
    const std::string quiet = "bbbbbbbb-0000-4000-8000-00000000000b";
    ASSERT_TRUE(relay_->send_frame(kText, request(kId)));
    settle();
    log_.clear();
    const auto began = std::chrono::steady_clock::now();
    constexpr int kCycles = 60;
    for (int i = 0; i < kCycles; ++i) {
        for (int k = 0; k < 10; ++k) {
            ASSERT_TRUE(relay_->send_frame(kBinary, key_frame_));
        }
        ASSERT_TRUE(relay_->send_frame(kText, request(numbered_id(i))));
        ASSERT_TRUE(relay_->send_frame(kText, end(numbered_id(i))));
        if (i == kCycles / 3) {
            ASSERT_TRUE(relay_->send_frame(kText, request(quiet)));
            ASSERT_TRUE(relay_->send_frame(kBinary, key_exchange(quiet)));
        }
        if (i == 2 * kCycles / 3) {
            ASSERT_TRUE(relay_->send_frame(kText, end(quiet)));
        }
    }
    settle();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);

    for (const auto& line :
         {"Session started: " + quiet + " (awaiting key exchange)",
          "E2E: Key exchange complete for session " + quiet, "Session ended: " + quiet}) {
        EXPECT_EQ(log_.count(line), 1u) << line;
    }
    EXPECT_LE(log_.count("E2E: Key exchange complete for session " + kId),
              LogRateLimiter::kDefaultBurst * (seconds.count() + 2))
        << "of " << 10 * kCycles << " repeats";
}

uint64_t left_out(const std::vector<std::string>& messages) {
    uint64_t sum = 0;
    for (const auto& message : messages) {
        if (message.rfind("Left out ", 0) == 0) {
            sum += std::stoull(message.substr(9));
        }
    }
    return sum;
}

TEST_P(WsClientLogFlood, WritesAFewLinesOfEachKindAndCountsTheRest) {
    const Flood& flood = GetParam();
    if (flood.session_first) {
        ASSERT_TRUE(relay_->send_frame(kText, request(kId)));
        ASSERT_TRUE(relay_->send_frame(kBinary, key_frame_));
    }
    settle();
    log_.clear();

    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < flood.repeats; ++i) {
        for (const auto& message : flood.messages(i, key_frame_)) {
            ASSERT_TRUE(relay_->send_frame(message.opcode, message.payload));
        }
    }
    settle();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    // A window begins with the first line after the last one: a second started at most
    // `seconds + 1` of them.
    const size_t allowed = LogRateLimiter::kDefaultBurst * (seconds.count() + 2);
    const size_t first_allowed =
        WsClient::kFirstLinesBurst *
        (seconds / std::chrono::duration_cast<std::chrono::seconds>(WsClient::kFirstLinesWindow) +
         2);

    const auto during = log_.messages();
    size_t bytes = 0;
    size_t longest = 0;
    for (const auto& message : during) {
        bytes += message.size();
        longest = std::max(longest, message.size());
    }
    size_t written = 0;
    size_t bound = 0;
    const auto count_lines = [&](const std::vector<std::string>& lines, size_t line_bound) {
        for (const auto& line : lines) {
            const size_t count = log_.count(line);
            EXPECT_GE(count, 1u) << line;
            EXPECT_LE(count, line_bound) << line << " after " << flood.repeats << " repeats";
            written += count;
            bound += line_bound;
        }
    };
    count_lines(flood.lines, allowed);
    count_lines(flood.first_lines, first_allowed);
    EXPECT_LT(longest, 512u);
    EXPECT_LT(bytes, bound * 512 + 4096);

    // What was left out is counted when the client goes, at the latest.
    client_.disconnect();
    const auto all = log_.messages();
    EXPECT_EQ(written + left_out(all),
              flood.repeats * (flood.lines.size() + flood.first_lines.size()))
        << "lines written and counted as left out";
}

std::vector<Message> repeated_key_exchange(int, const std::string& key) {
    return {{kBinary, key}};
}
std::vector<Message> repeated_request(int, const std::string&) {
    return {{kText, request(kId)}};
}
std::vector<Message> request_end_cycle(int i, const std::string&) {
    return {{kText, request(numbered_id(i))}, {kText, end(numbered_id(i))}};
}
std::vector<Message> request_plaintext_end_cycle(int i, const std::string&) {
    const std::string id = numbered_id(i);
    return {{kText, request(id)}, {kBinary, id + std::string(40, '\0')}, {kText, end(id)}};
}
std::vector<Message> request_short_key_end_cycle(int i, const std::string&) {
    const std::string id = numbered_id(i);
    return {{kText, request(id)}, {kBinary, id + '\x06' + std::string(31, '\1')}, {kText, end(id)}};
}
std::vector<Message> malformed_megabyte(int, const std::string&) {
    // Just within the text bound, so that each reaches the parse.
    return {{kText, "{\"type\": \"" + std::string((1 << 20) - 16, 'x')}};
}

INSTANTIATE_TEST_SUITE_P(
    WsClient, WsClientLogFlood,
    testing::Values(
        Flood{"repeated key exchange of the current key",
              2000,
              repeated_key_exchange,
              true,
              {"E2E: Key exchange complete for session " + kId,
               "E2E: Shared key derived successfully"}},
        Flood{"repeated session request for one id",
              2000,
              repeated_request,
              false,
              {"Session started: " + kId + " (awaiting key exchange)",
               "E2E: Generated X25519 keypair"}},
        Flood{"request and end with new ids",
              2000,
              request_end_cycle,
              false,
              {"E2E: Generated X25519 keypair"},
              {"Session started: 00000000-", "Session ended: 00000000-"}},
        Flood{"request, plaintext and end with new ids",
              1000,
              request_plaintext_end_cycle,
              false,
              {"E2E: Generated X25519 keypair",
               "Dropping pre-handshake plaintext for session 00000000-"},
              {"Session started: 00000000-", "Session ended: 00000000-"}},
        Flood{"request, short key and end with new ids",
              1000,
              request_short_key_end_cycle,
              false,
              {"E2E: Generated X25519 keypair", "E2E: Invalid peer public key size: 31"},
              {"Session started: 00000000-", "E2E: Key exchange failed for session 00000000-",
               "Session ended: 00000000-"}},
        Flood{"malformed megabyte text messages",
              20,
              malformed_megabyte,
              false,
              {"Text message: {\"type\": \"xxx"}}),
    [](const auto& info) { return std::to_string(info.index); });

}  // namespace
