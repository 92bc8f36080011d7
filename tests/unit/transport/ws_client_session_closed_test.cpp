// The relay client tells of sessions that end or are refused, with its session lock released.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "support/ws_peer.h"
#include "transport/ws_client.h"

namespace {

using namespace std::chrono_literals;

constexpr uint8_t kText = 1;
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
    client.set_approval_callback([&](const std::string&) { return !GetParam().refuse; });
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

}  // namespace
