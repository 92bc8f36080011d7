/*
 * Tests the shared Application's run loop: its timers, stop(), and the main dispatch queue it
 * serves. A loop stopped from a timer or a main-queue task returns only when the next event
 * arrives, so stop_and_wake() stops it and also posts an application-defined event. Each test
 * calls run() on the test thread and relies on a timer or a task to end it.
 */
#include "os/app/application.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "os/dispatch/dispatch.h"

namespace {

using namespace std::chrono_literals;
using os::app::Application;
using os::app::Timer;
using Clock = std::chrono::steady_clock;

void stop_and_wake() {
    Application::shared().stop();
    Application::shared().post_application_defined_event();
}

TEST(Application, RepeatingTimerFiresUntilInvalidatedOneShotFiresOnce) {
    auto& app = Application::shared();
    int repeats = 0;
    int once = 0;
    // Fires every 5 ms until the fifth firing invalidates it. The loop keeps running until the 150
    // ms stopper, so any extra firing would push repeats above 5.
    app.schedule_timer(5ms, true, [&](Timer& timer) {
        if (++repeats == 5) {
            timer.invalidate();
        }
    });
    app.schedule_timer(10ms, false, [&](Timer&) { ++once; });
    app.schedule_timer(150ms, false, [](Timer&) { stop_and_wake(); });
    app.run();
    EXPECT_EQ(repeats, 5);
    EXPECT_EQ(once, 1);
}

// Timers and main-queue tasks are not events: a loop stopped by one of them returns only with
// the next event, which is why a stopper posts one.
TEST(Application, StoppedLoopReturnsWithTheNextEvent) {
    auto& app = Application::shared();
    // Stopped at 10 ms, run() returns only when the event posted at 300 ms arrives.
    app.schedule_timer(10ms, false, [&](Timer&) { app.stop(); });
    app.schedule_timer(300ms, false, [&](Timer&) { app.post_application_defined_event(); });
    auto start = Clock::now();
    app.run();
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_FALSE(app.running());
}

TEST(Application, ServesTheMainQueueOnlyWhileRunning) {
    auto& app = Application::shared();
    auto main = os::dispatch::main_queue();
    std::vector<int> order;
    bool on_main = false;
    std::thread other([&] {
        // sync holds the other thread until the running loop executes the block on the main
        // thread.
        os::dispatch::sync(main, [&] {  // waits for the loop to serve it
            order.push_back(1);
            on_main = os::dispatch::is_main_thread();
        });
        os::dispatch::async(main, [&] {
            order.push_back(2);
            stop_and_wake();
        });
    });
    app.run();
    other.join();
    // Queued after run() has returned. Neither this block nor the sync below is expected to run,
    // so order stays {1, 2}.
    main->async([&] { order.push_back(3); });  // after the loop: dropped
    std::thread([&] { os::dispatch::sync(main, [&] { order.push_back(4); }); }).join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(on_main);
}

TEST(Application, TasksQueuedBehindTheStoppingOneAreDropped) {
    auto& app = Application::shared();
    auto main = os::dispatch::main_queue();
    std::vector<int> order;
    app.schedule_timer(10ms, false, [&](Timer&) {
        main->async([&] {
            order.push_back(1);
            stop_and_wake();
        });
        // Queued right behind the stopping task by the same timer, so it has to be dropped.
        main->async([&] { order.push_back(2); });
    });
    app.run();
    EXPECT_EQ(order, std::vector<int>{1});
}

}  // namespace
