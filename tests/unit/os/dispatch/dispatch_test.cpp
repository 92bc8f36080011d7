/*
 * Tests os::dispatch. Serial queues run async tasks in order on one thread that is not the
 * caller's, finish pending tasks when released, and stop the process on a sync from their own
 * task. A serial queue also survives being released by its own task. Semaphore counts signals and
 * times out. The main queue runs tasks only while MainQueueServer is between begin_serving and
 * end_serving, and only when some loop calls run_pending after wake_fd becomes readable. After
 * end_serving, queued and new work is dropped and sync returns at once.
 */
#include "os/dispatch/dispatch.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using os::dispatch::MainQueueServer;
using os::dispatch::Semaphore;

// seen and threads are not locked because every task runs on the queue's single thread.
TEST(SerialQueue, RunsTasksInOrderOnOneThread) {
    auto queue = os::dispatch::make_serial_queue("test.order");
    std::vector<int> seen;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 100; ++i) {
        os::dispatch::async(queue, [&, i] {
            seen.push_back(i);
            threads.insert(std::this_thread::get_id());
        });
    }
    // An empty sync acts as a barrier: on a serial queue it runs only after the hundred tasks
    // before it.
    os::dispatch::sync(queue, [] {});
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(seen[i], i);
    }
    EXPECT_EQ(threads.size(), 1u);
    // The queue's thread is not the test's own thread.
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(SerialQueue, DrainsPendingTasksWhenReleased) {
    std::atomic<int> ran{0};
    {
        auto queue = os::dispatch::make_serial_queue("test.drain");
        for (int i = 0; i < 10; ++i) {
            // ran is read right after the block, so releasing the queue at the end of the block
            // must wait for all ten tasks.
            os::dispatch::async(queue, [&] {
                std::this_thread::sleep_for(1ms);
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran.load(), 10);
}

// The platform deadlocks on these; the stand-in stops the process so that such code cannot pass
// the tests here and then hang on the target.
TEST(SerialQueueDeathTest, SyncFromItsOwnTaskStopsTheProcess) {
    // The threadsafe style runs the death test in a freshly started process, which matters because
    // the queue owns a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto queue = os::dispatch::make_serial_queue("test.reentrant");
    // The inner sync targets the queue whose task is running; the expected message names the
    // queue.
    EXPECT_DEATH(os::dispatch::sync(queue, [&] { queue->sync([] {}); }),
                 "synchronous call onto the queue \"test.reentrant\" from one of its own tasks");
}

TEST(SerialQueue, LastReferenceDroppedByOwnTask) {
    auto queue = os::dispatch::make_serial_queue("test.self");
    Semaphore done;
    // Kept because queue is moved into the task below and the test no longer owns it.
    auto* raw = queue.get();
    // The task holds the last reference and drops it while running. The test passes only if that
    // neither deadlocks nor crashes before signal.
    raw->async([q = std::move(queue), &done]() mutable {
        q.reset();
        done.signal();
    });
    EXPECT_TRUE(done.wait_for(2s));
}

TEST(Semaphore, SignalBeforeWaitAndDeadlines) {
    // Starts with a count of zero, so the first wait can only time out.
    Semaphore s(0);
    auto start = os::dispatch::Clock::now();
    EXPECT_FALSE(s.wait_for(50ms));
    // The timed-out wait lasted at least its full 50 ms.
    EXPECT_GE(os::dispatch::Clock::now() - start, 50ms);
    s.signal();
    // Two signals allow exactly two immediate waits; the third fails, so signals are counted
    // rather than merged.
    s.signal();
    EXPECT_TRUE(s.wait_for(0ms));
    EXPECT_TRUE(s.wait_for(0ms));
    EXPECT_FALSE(s.wait_for(0ms));
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        s.signal();
    });
    // The signal comes from the other thread about 20 ms later; 5 s is only an upper bound.
    EXPECT_TRUE(s.wait_for(5s));
    t.join();
}

TEST(Dispatch, MainThreadIsTheInitialThread) {
    // The thread running the tests is the process's first thread.
    EXPECT_TRUE(os::dispatch::is_main_thread());
    bool other = true;
    std::thread([&] { other = os::dispatch::is_main_thread(); }).join();
    EXPECT_FALSE(other);
}

// Serves the main queue on this (main) thread until `stop` is set, as the application loop does.
void serve_until(std::atomic<bool>& stop) {
    while (!stop) {
        // The 10 ms poll timeout lets the loop recheck stop even when no task arrives.
        pollfd p{MainQueueServer::wake_fd(), POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            MainQueueServer::run_pending();
        }
    }
}

TEST(MainQueue, TasksWaitForTheLoopThenRunOnTheMainThread) {
    MainQueueServer::begin_serving();
    MainQueueServer::end_serving();  // a previous loop has ended: start from a clean state
    std::atomic<bool> stop{false};
    std::atomic<bool> ran_on_main{false};

    MainQueueServer::begin_serving();
    // The worker's sync blocks until this thread serves the task; stop is set only after that, so
    // serve_until runs until the task is done.
    std::thread worker([&] {
        os::dispatch::sync(os::dispatch::main_queue(),
                           [&] { ran_on_main = os::dispatch::is_main_thread(); });
        stop = true;
    });
    serve_until(stop);
    worker.join();
    MainQueueServer::end_serving();
    EXPECT_TRUE(ran_on_main);
}

TEST(MainQueue, AfterTheLoopEndedWorkIsDroppedAndSyncReturns) {
    // Serving has begun, but nothing calls run_pending.
    MainQueueServer::begin_serving();
    std::atomic<int> ran{0};
    std::atomic<bool> sync_returned{false};
    // This sync cannot finish until end_serving releases it.
    std::thread blocked([&] {
        os::dispatch::sync(os::dispatch::main_queue(), [&] { ++ran; });
        sync_returned = true;
    });
    std::this_thread::sleep_for(50ms);  // the task is queued, nobody serves it
    MainQueueServer::end_serving();     // pending sync hand-over is released
    blocked.join();
    EXPECT_TRUE(sync_returned);

    // After the loop ended, this async is dropped and the sync below returns within 100 ms without
    // running its task.
    os::dispatch::async(os::dispatch::main_queue(), [&] { ++ran; });
    std::thread late([&] {
        auto start = os::dispatch::Clock::now();
        os::dispatch::sync(os::dispatch::main_queue(), [&] { ++ran; });
        EXPECT_LT(os::dispatch::Clock::now() - start, 100ms);
    });
    late.join();
    // A new serving phase runs whatever is pending; ran staying 0 shows the dropped work did not
    // survive into it.
    MainQueueServer::begin_serving();
    MainQueueServer::run_pending();
    MainQueueServer::end_serving();
    EXPECT_EQ(ran.load(), 0);
}

// before puts MainQueueServer into one phase before the sync is tried from the main thread.
struct MainThreadSyncCase {
    const char* name;
    void (*before)();
};

class MainQueueDeathTest : public testing::TestWithParam<MainThreadSyncCase> {};

TEST_P(MainQueueDeathTest, SyncFromTheMainThreadStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The sync from the main thread must stop the process in every phase: before, during and after
    // serving.
    EXPECT_DEATH(
        {
            GetParam().before();
            os::dispatch::sync(os::dispatch::main_queue(), [] {});
        },
        "synchronous call onto the queue \"com.apple.main-thread\" from the main thread");
}

INSTANTIATE_TEST_SUITE_P(
    Phases, MainQueueDeathTest,
    testing::Values(MainThreadSyncCase{"BeforeTheLoop", [] {}},
                    MainThreadSyncCase{"WhileServing", [] { MainQueueServer::begin_serving(); }},
                    MainThreadSyncCase{"AfterTheLoop",
                                       [] {
                                           MainQueueServer::begin_serving();
                                           MainQueueServer::end_serving();
                                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// A task's exception is logged; the tasks behind it still run.
TEST(MainQueue, ExceptionInATaskEndsThatTaskOnly) {
    // Captures log lines so the task's exception message can be counted.
    test::LogCapture log;
    MainQueueServer::begin_serving();
    std::vector<int> order;
    auto q = os::dispatch::main_queue();
    q->async([] { throw std::runtime_error("task broke"); });
    q->async([&] { order.push_back(2); });
    // run_pending catches and logs the first task's exception and goes on to the second.
    EXPECT_NO_THROW(MainQueueServer::run_pending());
    MainQueueServer::end_serving();
    EXPECT_EQ(order, std::vector<int>{2});
    EXPECT_EQ(log.count("task broke"), 1u);
}

TEST(MainQueue, NestedServingKeepsOrder) {
    MainQueueServer::begin_serving();
    std::vector<int> order;
    auto q = os::dispatch::main_queue();
    // Task 1 calls run_pending from inside a task, which runs tasks 2 and 3 there; the outer
    // run_pending then finds nothing left, and the order stays 1, 2, 3.
    q->async([&] {
        order.push_back(1);
        MainQueueServer::run_pending();  // a modal dialog's nested loop
    });
    q->async([&] { order.push_back(2); });
    q->async([&] { order.push_back(3); });
    MainQueueServer::run_pending();
    MainQueueServer::end_serving();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
