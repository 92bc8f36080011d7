/*
 * Drives net::CallbackThread, which hands posted WebSocket messages to a single callback on its
 * own thread. The tests check delivery order, the byte-limited backlog and its resume signal, and
 * what stop drops and what it still delivers. They also check that a throwing callback is logged
 * and survived, and that a scheduled wake arrives as a Wake message even under a steady stream of
 * events. Callbacks block on promises and futures so that the tests can hold the thread at known
 * points.
 */
#include "transport/callback_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

using net::WebSocketMessage;

// Sets only str; the other fields keep their defaults.
WebSocketMessage text(std::string s) {
    WebSocketMessage m;
    m.str = std::move(s);
    return m;
}

TEST(CallbackThread, DeliversInOrderOnItsOwnThread) {
    std::vector<std::string> seen;
    std::promise<void> done;
    std::thread::id callback_thread;
    // Built from the callback, a backlog limit in bytes (1 MiB here, far above what is posted) and
    // a thread name.
    net::CallbackThread thread(
        [&](const WebSocketMessage& m) {
            callback_thread = std::this_thread::get_id();
            seen.push_back(m.str);
            if (m.str == "99") {
                done.set_value();
            }
        },
        1 << 20, "test-events");
    for (int i = 0; i < 100; ++i) {
        thread.post(text(std::to_string(i)));
    }
    // "99" is the last of the 100 messages, so once it is seen all of them have been delivered.
    done.get_future().wait();
    thread.stop();
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(seen[i], std::to_string(i));
    }
    EXPECT_NE(callback_thread, std::this_thread::get_id());
}

TEST(CallbackThread, ReportsAFullBacklogAndResumesAtHalf) {
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    // The callback blocks until the gate opens, so everything posted after the first message stays
    // in the backlog.
    net::CallbackThread thread([&](const WebSocketMessage&) { open.wait(); }, 1000, "test-events");
    ASSERT_TRUE(thread.post(text(std::string(100, 'a'))));  // taken by the blocked callback
    bool full = false;
    int posted = 1;
    while (!full) {
        // post returns false once the backlog is full; the loop stops at the first such result.
        full = !thread.post(text(std::string(100, 'b')));
        ++posted;
    }
    EXPECT_GE(thread.backlog_bytes(), 1000u);
    std::promise<void> resumed;
    // With the backlog full, wait_for_room returns false and keeps the function to call once there
    // is room again.
    EXPECT_FALSE(thread.wait_for_room([&] { resumed.set_value(); }));
    gate.set_value();
    EXPECT_EQ(resumed.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Room means the backlog has fallen to half the limit: 500 of 1000 bytes.
    EXPECT_LE(thread.backlog_bytes(), 500u);
    // When there is room already, it returns true and never calls the function.
    EXPECT_TRUE(thread.wait_for_room([] { FAIL() << "room was there"; }));
    EXPECT_GT(posted, 2);
}

TEST(CallbackThread, StopDropsPendingEventsButDeliversTheLast) {
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::vector<std::string> seen;
    std::promise<void> first_taken;
    net::CallbackThread thread(
        [&](const WebSocketMessage& m) {
            if (seen.empty()) {
                first_taken.set_value();
                open.wait();
            }
            seen.push_back(m.str);
        },
        1 << 20, "test-events");
    thread.post(text("first"));
    first_taken.get_future().wait();
    thread.post(text("dropped"));
    // stop runs on another thread because it cannot return while the callback is still blocked on
    // the gate.
    std::thread stopper([&] { thread.stop(text("last")); });
    // The blocked callback still holds its event's share: the backlog drops to zero only once
    // `stop` has thrown the pending events away.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (thread.backlog_bytes() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    gate.set_value();
    stopper.join();
    // "dropped" was still pending when stop came and is gone; "last", handed to stop, is delivered
    // after the blocked first event.
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "last"}));
    thread.post(text("after"));  // ignored once stopped
}

TEST(CallbackThread, AThrowingCallbackLosesOnlyItsEvent) {
    test::LogCapture log;
    std::atomic<int> calls{0};
    std::promise<void> done;
    net::CallbackThread thread(
        [&](const WebSocketMessage& m) {
            ++calls;
            if (m.str == "bad") {
                throw std::runtime_error("boom");
            }
            if (m.str == "end") {
                done.set_value();
            }
        },
        1 << 20, "test-events");
    // The exception is caught and logged, and the next message is still delivered: two calls in
    // all.
    thread.post(text("bad"));
    thread.post(text("end"));
    done.get_future().wait();
    thread.stop();
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(log.contains("WebSocket message callback failed: boom"));
}

// A wake that has come is delivered next, also while events keep coming faster than the
// callback takes them; a later `wake_at` replaces the one due.
TEST(CallbackThread, DeliversTheWakeAtItsTimeAheadOfAStreamOfEvents) {
    using Clock = std::chrono::steady_clock;
    std::atomic<int> wakes{0};
    std::promise<void> woken;
    net::CallbackThread thread(
        [&](const WebSocketMessage& m) {
            // fetch_add returns the count before the increment, so only the first wake sets the
            // promise.
            if (m.type == net::WebSocketMessageType::Wake && wakes.fetch_add(1) == 0) {
                woken.set_value();
            }
            // Each call takes 2 ms while a message comes every 1 ms, so the backlog keeps growing.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        },
        1 << 20, "test-events");
    thread.wake_at(Clock::now() + std::chrono::hours(1));
    // Replaces the one-hour wake; only this 50 ms one is due during the test.
    thread.wake_at(Clock::now() + std::chrono::milliseconds(50));
    auto woken_future = woken.get_future();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (woken_future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
           Clock::now() < deadline) {
        thread.post(text("x"));  // one every millisecond: the queue never runs dry
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(woken_future.wait_for(std::chrono::milliseconds(0)), std::future_status::ready)
        << "no wake within 5 s while events kept coming";
    thread.stop();
    EXPECT_EQ(wakes, 1) << "the replaced wake came as well";
}

}  // namespace
