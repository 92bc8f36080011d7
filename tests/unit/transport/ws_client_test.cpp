#include "transport/ws_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/ws_peer.h"

namespace {

using namespace std::chrono_literals;

constexpr uint8_t kBinary = 2;
constexpr uint8_t kText = 1;
const std::string kStalled = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kLate = "bbbbbbbb-0000-4000-8000-000000000002";
// Large enough that the outgoing queue (64 MiB) fills after some dozens of frames.
constexpr size_t kFrameBase = size_t{1} << 20;

// A client connected to a relay played by the test, which reads only when told to; video goes
// stale in the client's queue after kMaxVideoAgeMs, and sessions carried over a reconnection
// end kGraceMs after it unless heard from.
template <int64_t kMaxVideoAgeMs, int64_t kGraceMs = WsClient::kDefaultCarryOverGrace.count()>
class RelayThatReadsWhenTold : public testing::Test {
  protected:
    void SetUp() override {
        client_.set_approval_callback([this](const std::string& id, const RequestStands&) {
            std::lock_guard lock(asked_mutex_);
            asked_.insert(id);
            asked_changed_.notify_all();
            return true;
        });
        client_.on_session_event([this](int count) {
            std::lock_guard lock(asked_mutex_);
            ready_counts_.push_back(count);
        });
        client_.on_session_closed([this](const std::string& id) {
            std::lock_guard lock(asked_mutex_);
            closed_.push_back(id);
        });
        auto connected = std::async(std::launch::async, [&] {
            return client_.connect("http://127.0.0.1:" + std::to_string(listener_.port()), "m",
                                   "t");
        });
        relay_ = listener_.accept();
        ASSERT_TRUE(relay_);
        ASSERT_TRUE(connected.get());
    }

    void ready(const std::string& id) {
        ASSERT_TRUE(relay_->send_frame(
            kText, R"({"type":"session_request","session_id":")" + id + R"("})"));
        send_key_exchange(id);
        auto reply = relay_->read_frame();
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->payload.size(), 69u);
        ASSERT_EQ(reply->payload.substr(0, 36), id);
    }

    // A new viewer key each time unless `again`: the session's last one.
    void send_key_exchange(const std::string& id, bool again = false) {
        if (!again) {
            E2ECrypto viewer;
            ASSERT_TRUE(viewer.generate_keypair());
            viewer_keys_[id] = viewer.get_public_key();
        }
        const auto& key = viewer_keys_[id];
        ASSERT_TRUE(relay_->send_frame(kBinary, id + '\x06' + std::string(key.begin(), key.end())));
    }

    // Returns once the relay thread has handled everything the relay sent before: it asks for
    // approval of a session request sent after it.
    void settle(const std::string& marker) {
        ASSERT_TRUE(relay_->send_frame(
            kText, R"({"type":"session_request","session_id":")" + marker + R"("})"));
        std::unique_lock lock(asked_mutex_);
        ASSERT_TRUE(asked_changed_.wait_for(lock, 30s, [&] { return asked_.count(marker) != 0; }))
            << "the client never asked about the session request " << marker;
    }

    // A video frame whose sealed size tells its number: the relay cannot open it.
    void send_video(size_t number, bool key_frame) {
        std::vector<uint8_t> frame(14 + kFrameBase + number, 0xAB);
        frame[0] = 0x01;
        for (int i = 1; i < 9; ++i) {
            frame[i] = 0;
        }
        frame[9] = key_frame ? 1 : 0;
        client_.send_to_all_sessions(frame);
    }

    // Audio messages of falling sizes, until not even the smallest one fits: a key-exchange
    // reply would not fit either.
    // Two ready sessions, kStalled and kLate, and an outgoing queue full of their video.
    void fill_the_queue_of_two_sessions() {
        ready(kStalled);
        ready(kLate);
        for (long number = 0; number < 100; ++number) {
            send_video(number, is_key(number));
        }
        ASSERT_TRUE(log_.contains("WebSocket send queue full")) << "the test proves nothing";
        fill_the_slack();
    }

    void fill_the_slack() {
        for (size_t size = kFrameBase; size > 1; size /= 2) {
            for (int i = 0; i < 2; ++i) {
                client_.send_to_all_sessions(std::vector<uint8_t>(size, 0x02));
            }
        }
        for (int i = 0; i < 3; ++i) {
            client_.send_to_all_sessions({0x02});
        }
    }

    // Everything the relay has been sent, by session: the frame numbers, or -1 for a
    // key-exchange reply; the audio left out.
    std::map<std::string, std::vector<long>> read_all() {
        std::map<std::string, std::vector<long>> seen;
        while (auto frame = relay_->read_frame(1000)) {
            const std::string id = frame->payload.substr(0, 36);
            const size_t size = frame->payload.size() - 36;
            if (size == 33) {
                seen[id].push_back(-1);
            } else if (size >= 28 + 14 + kFrameBase) {
                seen[id].push_back(static_cast<long>(size - 28 - 14 - kFrameBase));
            }
        }
        return seen;
    }

    static bool is_key(long number) { return number % 10 == 0; }

    std::vector<int> ready_counts() {
        std::lock_guard lock(asked_mutex_);
        return ready_counts_;
    }

    std::vector<std::string> closed() {
        std::lock_guard lock(asked_mutex_);
        return closed_;
    }

    void request(const std::string& id) {
        ASSERT_TRUE(relay_->send_frame(
            kText, R"({"type":"session_request","session_id":")" + id + R"("})"));
    }

    // The relay drops the connection and takes the client's next one.
    void reconnect() {
        relay_->close_socket();
        relay_ = listener_.accept(10000);
        ASSERT_TRUE(relay_) << "the client did not come back";
    }

    // Waits for what the relay thread does on its own; false when it did not happen in time.
    static bool eventually(const std::function<bool()>& done) {
        for (int i = 0; i < 500; ++i) {
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }

    // Before the client: a sink added while the relay thread logs is a race.
    test::LogCapture log_;
    std::mutex asked_mutex_;
    std::condition_variable asked_changed_;
    std::set<std::string> asked_;
    std::vector<int> ready_counts_;  // as the session events told them
    std::vector<std::string> closed_;
    std::map<std::string, std::vector<uint8_t>> viewer_keys_;
    test::WsListener listener_;
    WsClient client_{std::chrono::milliseconds(kMaxVideoAgeMs),
                     std::chrono::milliseconds(kGraceMs)};
    std::unique_ptr<test::WsPeer> relay_;
};

// The cases of the byte bound: however slow the machine, their video never waits long enough
// to go stale.
using WsClientOverStalledRelay = RelayThatReadsWhenTold<24 * 3600 * 1000>;

TEST_F(WsClientOverStalledRelay, KeyExchangeReplyPassesAFullQueueAndVideoWaitsForAKeyFrame) {
    ready(kStalled);
    ASSERT_TRUE(
        relay_->send_frame(kText, R"({"type":"session_request","session_id":")" + kLate + R"("})"));

    // The relay reads nothing: the queue fills and frames are dropped. Then a viewer
    // exchanges keys, and its reply must still go out.
    test::LogCapture& log = log_;
    long number = 0;
    for (; number < 100; ++number) {
        send_video(number, is_key(number));
    }
    ASSERT_TRUE(log.contains("WebSocket send queue full")) << "the test proves nothing";
    fill_the_slack();
    send_key_exchange(kLate);
    for (int i = 0; i < 500 && !log.contains("E2E: Key exchange complete for session " + kLate);
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(log.contains("E2E: Key exchange complete for session " + kLate));
    for (; number < 120; ++number) {
        send_video(number, is_key(number));
    }
    auto first = read_all();
    ASSERT_FALSE(first[kLate].empty()) << "the key-exchange reply was dropped";
    EXPECT_EQ(first[kLate].front(), -1);

    // Room again, from a frame that is no key frame on: after the frames they lost, both
    // sessions start at a key frame and then take every frame.
    for (number = 121; number < 145; ++number) {
        send_video(number, is_key(number));
    }
    auto second = read_all();
    std::vector<long> stalled = first[kStalled];
    stalled.insert(stalled.end(), second[kStalled].begin(), second[kStalled].end());
    ASSERT_FALSE(stalled.empty());
    ASSERT_LT(stalled.size(), 145u) << "nothing was dropped: the test proves nothing";
    for (size_t i = 1; i < stalled.size(); ++i) {
        if (stalled[i] != stalled[i - 1] + 1) {
            EXPECT_TRUE(is_key(stalled[i]))
                << "frame " << stalled[i] << " follows " << stalled[i - 1] << " after a gap";
        }
    }
    EXPECT_EQ(stalled.back(), 144);
    const auto& late = second[kLate];
    ASSERT_FALSE(late.empty());
    EXPECT_TRUE(is_key(late.front())) << late.front();
    for (size_t i = 1; i < late.size(); ++i) {
        EXPECT_EQ(late[i], late[i - 1] + 1);
    }
}

// A viewer whose session has just become ready has no picture to build on: it is sent nothing
// but key frames until one has reached it, and the stream is asked for one meanwhile.
TEST_F(WsClientOverStalledRelay, ViewerWithoutAPictureWantsAKeyFrameUntilOneIsSent) {
    EXPECT_FALSE(client_.wants_key_frame()) << "no session yet";
    ready(kStalled);
    EXPECT_TRUE(client_.wants_key_frame());
    send_video(0, false);
    EXPECT_TRUE(client_.wants_key_frame());
    send_video(1, true);
    EXPECT_FALSE(client_.wants_key_frame());
    send_video(2, false);
    EXPECT_EQ(read_all()[kStalled], (std::vector<long>{1, 2}));

    ready(kLate);
    EXPECT_TRUE(client_.wants_key_frame()) << "the second viewer has no picture yet";
    send_video(3, false);
    send_video(4, true);
    EXPECT_FALSE(client_.wants_key_frame());
    send_video(5, false);

    auto seen = read_all();
    EXPECT_EQ(seen[kStalled], (std::vector<long>{3, 4, 5}));
    EXPECT_EQ(seen[kLate], (std::vector<long>{4, 5}));
}

// A session that lost a video frame wants a key frame, but only once the queue has room for
// one again: made while the queue is full, it would be lost as well.
TEST_F(WsClientOverStalledRelay, SessionThatLostAFrameWantsAKeyFrameOnceThereIsRoom) {
    ready(kStalled);
    send_video(0, true);
    ASSERT_FALSE(client_.wants_key_frame());
    long number = 1;
    for (; number < 100; ++number) {
        send_video(number, false);
    }
    ASSERT_TRUE(log_.contains("WebSocket send queue full")) << "the test proves nothing";
    EXPECT_FALSE(client_.wants_key_frame()) << "asked for while there is no room";

    auto seen = read_all();  // the relay reads again, and the queue empties
    ASSERT_LT(seen[kStalled].size(), 100u);
    EXPECT_TRUE(eventually([&] { return client_.wants_key_frame(); }));
    send_video(number++, false);
    send_video(number++, true);
    EXPECT_FALSE(client_.wants_key_frame());
    seen = read_all();
    EXPECT_EQ(seen[kStalled], std::vector<long>{number - 1}) << "only the key frame";
}

// What was queued when the connection broke never reached the viewers: once it is back, each
// ready session wants a key frame.
TEST_F(WsClientOverStalledRelay, SessionsWantAKeyFrameWhenTheConnectionIsBack) {
    ready(kStalled);
    send_video(0, true);
    ASSERT_FALSE(client_.wants_key_frame());
    relay_->close_socket();
    relay_ = listener_.accept(10000);
    ASSERT_TRUE(relay_) << "the client did not come back";
    EXPECT_TRUE(eventually([&] { return client_.wants_key_frame(); }));
    send_video(1, false);
    send_video(2, true);
    EXPECT_FALSE(client_.wants_key_frame());
    EXPECT_EQ(read_all()[kStalled], std::vector<long>{2});
}

// Sessions outlive a drop of the connection, but nobody can be sent to until it is back: what
// the stream and the audio would make meanwhile is thrown away. The number of ready sessions
// stays as it was, and whoever finds a session there again finds it wanting a key frame.
TEST_F(WsClientOverStalledRelay, NobodyIsThereToSendToWhileTheConnectionIsDown) {
    ready(kStalled);
    ASSERT_TRUE(client_.has_sessions());
    relay_->close_socket();
    EXPECT_TRUE(eventually([&] { return !client_.has_sessions(); }))
        << "still someone to send to after the connection broke";

    relay_ = listener_.accept(10000);
    ASSERT_TRUE(relay_) << "the client did not come back";
    ASSERT_TRUE(eventually([&] { return client_.has_sessions(); }))
        << "nobody to send to after the connection came back";
    EXPECT_TRUE(client_.wants_key_frame()) << "the session is there without wanting a key frame";
    send_video(1, true);
    EXPECT_EQ(read_all()[kStalled], std::vector<long>{1});
    EXPECT_EQ(ready_counts(), std::vector<int>{1}) << "the drop changed the count of sessions";
}

// A viewer (or the relay for it) that repeats its key exchange while the relay reads nothing
// must not grow the outgoing queue by one reply per exchange: only the newest reply of a
// session waits, and none for a session that has ended.
TEST_F(WsClientOverStalledRelay, RepeatedKeyExchangesLeaveOneReplyWaitingPerSession) {
    ASSERT_NO_FATAL_FAILURE(fill_the_queue_of_two_sessions());

    constexpr int kRepeats = 300;
    for (int i = 0; i < kRepeats; ++i) {
        send_key_exchange(kStalled, true);
        send_key_exchange(kLate, true);
    }
    ASSERT_TRUE(
        relay_->send_frame(kText, R"({"type":"session_end","session_id":")" + kLate + R"("})"));
    settle("cccccccc-0000-4000-8000-000000000003");

    auto seen = read_all();
    const auto replies = [&](const std::string& id) {
        return std::count(seen[id].begin(), seen[id].end(), -1L);
    };
    EXPECT_EQ(replies(kStalled), 1) << "of " << kRepeats << " key exchanges";
    EXPECT_EQ(replies(kLate), 0) << "replies for a session that has ended";
}

// Each offer of a viewer brings an answer: one that offers again and again while the relay
// reads nothing must not grow the outgoing queue by one answer per offer. Candidates, a few
// per peer connection, all go out.
TEST_F(WsClientOverStalledRelay, RepeatedAnswersLeaveOneWaitingPerSession) {
    ASSERT_NO_FATAL_FAILURE(fill_the_queue_of_two_sessions());

    constexpr int kRepeats = 300;
    const auto answer = [](int number) {
        return nlohmann::json{{"type", "answer"}, {"sdp", "v=0 " + std::to_string(number)}}.dump();
    };
    for (int i = 0; i < kRepeats; ++i) {
        client_.send_p2p_signal(kStalled, answer(i));
        client_.send_p2p_signal(kLate, answer(i));
    }
    client_.send_p2p_signal(kStalled, R"({"type":"candidate","candidate":"a","sdpMid":"0"})");
    client_.send_p2p_signal(kStalled, R"({"type":"candidate","candidate":"b","sdpMid":"0"})");

    std::map<std::string, std::vector<std::string>> seen;
    while (auto frame = relay_->read_frame(1000)) {
        if (frame->opcode != kText) {
            continue;
        }
        const auto message = nlohmann::json::parse(frame->payload);
        if (message.value("type", "") == "p2p_signal") {
            const auto payload = nlohmann::json::parse(message.at("payload").get<std::string>());
            seen[message.at("session_id").get<std::string>()].push_back(
                payload.value("sdp", payload.value("candidate", "")));
        }
    }
    EXPECT_EQ(seen[kStalled], (std::vector<std::string>{"v=0 299", "a", "b"}));
    EXPECT_EQ(seen[kLate], (std::vector<std::string>{"v=0 299"}));
}

// A relay that restarted has forgotten its sessions, and their viewers may never come back:
// after the reconnection each session whose viewer says nothing within the grace period ends
// as a "session_end" would end it, and is sent nothing more. Any word for a session keeps it.
using WsClientOverRestartedRelay = RelayThatReadsWhenTold<24 * 3600 * 1000, 1500>;

TEST_F(WsClientOverRestartedRelay, SessionsUnheardSinceTheReconnectionEndAfterTheGrace) {
    const std::string silent = kStalled;
    const std::string keyed = kLate;
    const std::string typed = "cccccccc-0000-4000-8000-000000000003";
    const std::string signalled = "dddddddd-0000-4000-8000-000000000004";
    const std::string requested = "eeeeeeee-0000-4000-8000-000000000005";
    for (const auto& id : {silent, keyed, typed, signalled, requested}) {
        ready(id);
    }
    reconnect();
    send_key_exchange(keyed, true);
    ASSERT_TRUE(relay_->send_frame(kBinary, typed + std::string(40, '\0')));  // undecryptable
    ASSERT_TRUE(relay_->send_frame(
        kText, R"({"type":"p2p_signal","session_id":")" + signalled + R"(","payload":"{}"})"));
    request(requested);

    ASSERT_TRUE(eventually([&] { return !closed().empty(); }))
        << "the silent session was not ended within 5 s";
    EXPECT_EQ(closed(), std::vector<std::string>{silent});
    EXPECT_TRUE(eventually([&] { return ready_counts().back() == 3; }))
        << "the silent session and the one requested anew still counted as ready";
    EXPECT_TRUE(log_.contains("Session ended: " + silent + " (unheard since the reconnection)"));
    send_video(1, true);
    const auto seen = read_all();
    EXPECT_EQ(seen.count(silent), 0u) << "sent to after its end";
    for (const auto& id : {keyed, typed, signalled}) {
        ASSERT_EQ(seen.count(id), 1u) << id;
        EXPECT_EQ(seen.at(id).back(), 1) << id;
    }
}

// A full table of sessions carried over a reconnection makes room for a new request: their
// viewers have said nothing since, and the relay has most likely forgotten them. Sessions of
// the connection itself still fill the table.
TEST_F(WsClientOverStalledRelay, ANewRequestTakesThePlaceOfASessionCarriedOver) {
    for (size_t i = 1; i < WsClient::kMaxSessions; ++i) {
        std::string number = std::to_string(i);
        request("00000000-0000-4000-8000-" + std::string(12 - number.size(), '0') + number);
    }
    settle(kStalled);
    request(kLate);
    ASSERT_TRUE(eventually([&] {
        return log_.contains("Refusing session request " + kLate + ": 256 sessions already");
    }));

    reconnect();
    const std::string newcomer = "ffffffff-0000-4000-8000-00000000000f";
    settle(newcomer);
    const auto given_way = closed();
    ASSERT_EQ(given_way.size(), 1u);
    EXPECT_NE(given_way[0], newcomer);
    EXPECT_TRUE(log_.contains("Session ended: " + given_way[0] +
                              " (unheard since the reconnection; its place went to a new "
                              "request)"));
    EXPECT_FALSE(log_.contains("Refusing session request " + newcomer));
}

using WsClientWithStaleVideo = RelayThatReadsWhenTold<net::WebSocket::kDefaultMaxVideoAge.count()>;

// Frames that waited too long while the relay read nothing are not sent once it reads again,
// nor the frames queued behind them; the session wants a key frame, also on a screen that
// sends no further frame, and gets nothing else before it.
TEST_F(WsClientWithStaleVideo, SessionWhoseFramesWentStaleWantsAKeyFrame) {
    ready(kStalled);
    for (long number = 0; number < 10; ++number) {
        send_video(number, number == 0);
    }
    ASSERT_FALSE(client_.wants_key_frame());
    std::this_thread::sleep_for(3 * net::WebSocket::kDefaultMaxVideoAge);

    const auto early = read_all()[kStalled];
    ASSERT_FALSE(early.empty());
    ASSERT_LT(early.size(), 5u) << "the socket held more than a few frames: the test proves "
                                   "nothing";
    for (size_t i = 0; i < early.size(); ++i) {
        EXPECT_EQ(early[i], static_cast<long>(i)) << "written before the stall, in order";
    }
    EXPECT_TRUE(eventually([&] { return client_.wants_key_frame(); }));
    EXPECT_TRUE(log_.contains("WebSocket send queue falling behind"));

    send_video(10, false);
    send_video(11, true);
    EXPECT_FALSE(client_.wants_key_frame());
    send_video(12, false);
    EXPECT_EQ(read_all()[kStalled], (std::vector<long>{11, 12}));
}

TEST(WsClientConnect, AStopEndsTheWaitForTheRelay) {
    test::WsListener silent;  // takes the connection and never answers its handshake
    WsClient client;
    std::atomic<bool> keep_waiting{true};
    auto connected = std::async(std::launch::async, [&] {
        return client.connect("http://127.0.0.1:" + std::to_string(silent.port()), "m", "t",
                              keep_waiting);
    });
    keep_waiting = false;
    // The full wait is 5 s.
    ASSERT_EQ(connected.wait_for(2s), std::future_status::ready)
        << "connect went on waiting for the relay after the stop";
    EXPECT_FALSE(connected.get());
}

}  // namespace
