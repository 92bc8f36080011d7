// The relay client tells of sessions that end, are refused or fail their key exchange, and of
// the loss of its connection, with its session lock released.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "support/ws_peer.h"
#include "transport/e2e_crypto.h"
#include "transport/ws_client.h"

namespace {

using namespace std::chrono_literals;

constexpr uint8_t kText = 1;
constexpr uint8_t kBinary = 2;
const std::string kId = "cccccccc-0000-4000-8000-000000000003";

struct Closing {
    const char* name;
    std::vector<std::string> messages;  // from the relay, in order
    bool refuse;                        // the approval callback's answer
};

void PrintTo(const Closing& c, std::ostream* os) {
    *os << c.name;
}

class WsClientSessionClosed : public testing::TestWithParam<Closing> {};

TEST_P(WsClientSessionClosed, ReportsTheIdWithTheSessionLockReleased) {
    test::WsListener listener;
    WsClient client;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> closed;
    std::vector<bool> unlocked;
    // Kept out here: a check still waiting for the lock must not hold up the handler.
    std::vector<std::future<bool>> checks;
    client.set_approval_callback(
        [&](const std::string&, const RequestStands&) { return !GetParam().refuse; });
    client.on_session_closed([&](const std::string& session_id) {
        // Under the client's session lock this would wait until the handler returned.
        auto check = std::async(std::launch::async, [&] { return client.has_sessions(); });
        const bool free = check.wait_for(2s) == std::future_status::ready;
        std::lock_guard lock(mutex);
        checks.push_back(std::move(check));
        closed.push_back(session_id);
        unlocked.push_back(free);
        changed.notify_all();
    });
    auto connected = std::async(std::launch::async, [&] {
        return client.connect("http://127.0.0.1:" + std::to_string(listener.port()), "m", "t");
    });
    auto relay = listener.accept();
    ASSERT_TRUE(relay);
    ASSERT_TRUE(connected.get());
    for (const auto& message : GetParam().messages) {
        ASSERT_TRUE(relay->send_frame(kText, message));
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !closed.empty(); }))
        << GetParam().name << ": no session reported closed";
    EXPECT_EQ(closed, std::vector<std::string>{kId});
    EXPECT_EQ(unlocked, std::vector<bool>{true}) << "called with the session lock held";
}

const std::string kRequest = R"({"type":"session_request","session_id":")" + kId + R"("})";
const std::string kEnd = R"({"type":"session_end","session_id":")" + kId + R"("})";

INSTANTIATE_TEST_SUITE_P(
    WsClient, WsClientSessionClosed,
    testing::Values(Closing{"the relay ends an admitted session", {kRequest, kEnd}, false},
                    Closing{"the relay ends a session never had", {kEnd}, false},
                    Closing{"a request refused", {kRequest}, true}),
    [](const auto& info) { return std::to_string(info.index); });

// What the hooks were told, and whether the session lock was free each time.
class Told {
  public:
    explicit Told(WsClient& client) : client_(client) {}

    void note(const std::string& what) {
        // Under the client's session lock this would wait until the handler returned.
        auto check = std::async(std::launch::async, [this] { return client_.has_sessions(); });
        const bool free = check.wait_for(2s) == std::future_status::ready;
        std::lock_guard lock(mutex_);
        checks_.push_back(std::move(check));
        seen_.push_back(free ? what : what + " (locked)");
        changed_.notify_all();
    }
    // What was told once `count` calls have come, or by the deadline.
    std::vector<std::string> wait(size_t count, std::chrono::milliseconds deadline = 10s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, deadline, [&] { return seen_.size() >= count; });
        return seen_;
    }

  private:
    WsClient& client_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
    std::vector<std::future<bool>> checks_;  // kept: one still waiting must not hold up a call
};

class WsClientHooks : public testing::Test {
  protected:
    void SetUp() override {
        client_.on_key_exchange_failed(
            [this](const std::string& id) { told_.note("failed " + id); });
        client_.on_connection_lost([this] { told_.note("lost"); });
        client_.on_session_closed([this](const std::string& id) { told_.note("closed " + id); });
        auto connected = std::async(std::launch::async, [&] {
            return client_.connect("http://127.0.0.1:" + std::to_string(listener_.port()), "m",
                                   "t");
        });
        relay_ = listener_.accept();
        ASSERT_TRUE(relay_);
        ASSERT_TRUE(connected.get());
    }

    void key_exchange(const std::string& id, size_t key_size) {
        E2ECrypto viewer;
        ASSERT_TRUE(viewer.generate_keypair());
        auto key = viewer.get_public_key();
        key.resize(key_size, 7);
        ASSERT_TRUE(relay_->send_frame(kBinary, id + '\x06' + std::string(key.begin(), key.end())));
    }

    test::WsListener listener_;
    // Outlives the client, whose relay thread it hears from until the client has gone.
    Told told_{client_};
    WsClient client_;
    std::unique_ptr<test::WsPeer> relay_;
};

// Only the failure of an admitted session's exchange is told; a success or an exchange for an
// id without a session is not. The end of the session, told last, shows nothing came between.
TEST_F(WsClientHooks, TellsOfAFailedKeyExchangeOfAnAdmittedSession) {
    const std::string stranger = "dddddddd-0000-4000-8000-000000000004";
    ASSERT_TRUE(relay_->send_frame(kText, kRequest));
    key_exchange(kId, 32);
    key_exchange(stranger, 31);
    key_exchange(kId, 33);
    ASSERT_TRUE(relay_->send_frame(kText, kEnd));
    EXPECT_EQ(told_.wait(2), (std::vector<std::string>{"failed " + kId, "closed " + kId}));
}

TEST_F(WsClientHooks, TellsOfAConnectionThatTheRelayDrops) {
    relay_->close_socket();
    EXPECT_EQ(told_.wait(1), std::vector<std::string>{"lost"});
}

TEST_F(WsClientHooks, TellsOfTheConnectionThatDisconnectCloses) {
    client_.disconnect();
    EXPECT_EQ(told_.wait(1), std::vector<std::string>{"lost"});
    client_.disconnect();
    EXPECT_EQ(told_.wait(2, 500ms), std::vector<std::string>{"lost"}) << "told twice";
}

}  // namespace
