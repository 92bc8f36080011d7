#pragma once

// Serial task queues, the main queue and counting semaphores: what the agent relies on of a
// dispatch library.
//
// - A serial queue runs its tasks one at a time, in the order they were handed to it, on a
//   thread of its own. Its tasks keep running after the last reference is dropped: the queue
//   drains, then its thread ends.
// - The main queue is served by the application loop (os/app/application.h) on the main thread,
//   and only while that loop runs. Tasks handed to it before the loop starts wait for it;
//   tasks pending when the loop ends, and tasks handed to it afterwards, are dropped, and a
//   synchronous hand-over then returns at once without running its task.
// - A synchronous hand-over onto the serial queue that is running the caller, or onto the main
//   queue from the main thread, deadlocks on the platform; here it stops the process with a
//   message saying so.
// - An exception from a main-queue task is logged and ends that task only.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace os::dispatch {

using Task = std::function<void()>;
using Clock = std::chrono::steady_clock;

class Queue {
  public:
    virtual ~Queue() = default;
    virtual void async(Task task) = 0;
    // Runs the task on the queue and waits until it has finished (or was dropped).
    virtual void sync(Task task) = 0;
    virtual const std::string& label() const = 0;
};

using QueueRef = std::shared_ptr<Queue>;

// A new serial queue; the label names its thread (first 15 characters) for debuggers.
QueueRef make_serial_queue(std::string label);

inline void async(const QueueRef& queue, Task task) {
    queue->async(std::move(task));
}
inline void sync(const QueueRef& queue, Task task) {
    queue->sync(std::move(task));
}

// The process's main queue.
QueueRef main_queue();

// True on the process's initial thread (the one that runs main).
bool is_main_thread();

// The loop side of the main queue, used only by the application loop and modal dialogs that
// run their own nested loop on the main thread.
class MainQueueServer {
  public:
    // Called by the loop as it starts; tasks queued so far become runnable.
    static void begin_serving();
    // Called by the loop as it ends; pending tasks are dropped, later ones too.
    static void end_serving();
    // Back to the state of a new process, where tasks wait for the first loop. Only a test
    // runs more than one loop in a process; it calls this before each.
    static void reopen();
    static bool serving();
    // A descriptor that is readable while tasks are pending; poll it with the loop's others.
    static int wake_fd();
    // Runs the tasks that are pending, in order, on the calling (main) thread.
    static void run_pending();
};

// A counting semaphore with deadlines.
class Semaphore {
  public:
    explicit Semaphore(int64_t count = 0) : count_(count) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void signal();
    void wait();
    // False when the deadline passed before a signal arrived.
    bool wait_until(Clock::time_point deadline);
    bool wait_for(Clock::duration timeout) { return wait_until(Clock::now() + timeout); }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int64_t count_;
};

}  // namespace os::dispatch
