#include "os/dispatch/dispatch.h"

#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <thread>

#include "os/posix/event_fd.h"

namespace os::dispatch {

namespace {

// The platform's dispatch deadlocks on a synchronous call onto the serial queue that is running
// the caller, and onto the main queue from the main thread. Code that did so here would hang
// there, so the process stops with a message that names the mistake.
[[noreturn]] void deadlock(const std::string& label, const char* caller) {
    std::fprintf(stderr,
                 "dispatch: a synchronous call onto the queue \"%s\" from %s can never return; "
                 "the process is stopped\n",
                 label.c_str(), caller);
    std::fflush(stderr);
    std::abort();
}

// Waits for a task handed over with a promise; a task that is dropped unrun breaks the
// promise, which ends the wait just the same.
void wait_for_task(std::future<void>& done) {
    try {
        done.get();
    } catch (const std::future_error&) {
    }
}

Task with_promise(Task task, std::shared_ptr<std::promise<void>> promise) {
    return [task = std::move(task), promise = std::move(promise)] {
        task();
        promise->set_value();
    };
}

class SerialQueue final : public Queue {
  public:
    explicit SerialQueue(std::string label) : state_(std::make_shared<State>()) {
        state_->label = std::move(label);
        thread_ = std::thread([state = state_] { run(*state); });
        pthread_setname_np(thread_.native_handle(), state_->label.substr(0, 15).c_str());
    }

    ~SerialQueue() override {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->closing = true;
        }
        state_->cv.notify_one();
        if (std::this_thread::get_id() == thread_.get_id()) {
            thread_.detach();  // the last reference was dropped by one of our own tasks
        } else {
            thread_.join();
        }
    }

    void async(Task task) override {
        // Once queued, the task may drop the last reference to this queue: only `state`,
        // which the queue's thread shares, may be touched after that.
        std::shared_ptr<State> state = state_;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->tasks.push_back(std::move(task));
        }
        state->cv.notify_one();
    }

    void sync(Task task) override {
        if (std::this_thread::get_id() == thread_.get_id()) {
            deadlock(state_->label, "one of its own tasks");
        }
        auto promise = std::make_shared<std::promise<void>>();
        auto done = promise->get_future();
        async(with_promise(std::move(task), std::move(promise)));
        wait_for_task(done);
    }

    const std::string& label() const override { return state_->label; }

  private:
    struct State {
        std::string label;
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<Task> tasks;
        bool closing = false;
    };

    static void run(State& state) {
        std::unique_lock<std::mutex> lock(state.mutex);
        for (;;) {
            state.cv.wait(lock, [&] { return state.closing || !state.tasks.empty(); });
            if (state.tasks.empty()) {
                return;
            }
            Task task = std::move(state.tasks.front());
            state.tasks.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // captured state is released before the next task runs
            lock.lock();
        }
    }

    std::shared_ptr<State> state_;
    std::thread thread_;
};

// A task's exception ends that task only: the application loop that runs it goes on.
void run_guarded(const Task& task) {
    try {
        task();
    } catch (const std::exception& e) {
        spdlog::error("Main-queue task failed: {}", e.what());
    } catch (...) {
        spdlog::error("Main-queue task failed with an unknown exception");
    }
}

class MainQueue final : public Queue {
  public:
    enum class Phase { waiting, serving, ended };

    MainQueue() : label_("com.apple.main-thread") {}

    void async(Task task) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (phase_ == Phase::ended) {
            return;
        }
        tasks_.push_back(std::move(task));
        wake();
    }

    void sync(Task task) override {
        if (is_main_thread()) {
            deadlock(label_, "the main thread");
        }
        std::future<void> done;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (phase_ == Phase::ended) {
                return;
            }
            auto promise = std::make_shared<std::promise<void>>();
            done = promise->get_future();
            tasks_.push_back(with_promise(std::move(task), std::move(promise)));
            wake();
        }
        wait_for_task(done);
    }

    const std::string& label() const override { return label_; }

    void begin_serving() {
        std::lock_guard<std::mutex> lock(mutex_);
        phase_ = Phase::serving;
        if (!tasks_.empty()) {
            wake();
        }
    }

    void end_serving() {
        std::deque<Task> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            phase_ = Phase::ended;
            dropped.swap(tasks_);
        }
        // Dropping breaks the promises of synchronous callers, outside the lock.
        dropped.clear();
    }

    void reopen() {
        std::lock_guard<std::mutex> lock(mutex_);
        phase_ = Phase::waiting;
    }

    bool serving() {
        std::lock_guard<std::mutex> lock(mutex_);
        return phase_ == Phase::serving;
    }

    int wake_fd() const { return wake_.fd(); }

    void run_pending() {
        wake_.clear();
        size_t budget;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            budget = tasks_.size();
        }
        // One task at a time, so a task that runs a nested loop (a modal dialog) keeps the
        // order of the tasks behind it.
        while (budget-- > 0) {
            Task task;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (phase_ != Phase::serving || tasks_.empty()) {
                    return;
                }
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            run_guarded(task);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!tasks_.empty()) {
            wake();
        }
    }

  private:
    void wake() { wake_.signal(); }

    std::string label_;
    posix::EventFd wake_;
    std::mutex mutex_;
    std::deque<Task> tasks_;
    Phase phase_ = Phase::waiting;
};

std::shared_ptr<MainQueue> the_main_queue() {
    // The platform's main queue lives as long as the process.
    static auto queue = std::make_shared<MainQueue>();
    return queue;
}

}  // namespace

QueueRef make_serial_queue(std::string label) {
    return std::make_shared<SerialQueue>(std::move(label));
}

QueueRef main_queue() {
    return the_main_queue();
}

bool is_main_thread() {
    return syscall(SYS_gettid) == getpid();
}

void MainQueueServer::begin_serving() {
    the_main_queue()->begin_serving();
}
void MainQueueServer::end_serving() {
    the_main_queue()->end_serving();
}
void MainQueueServer::reopen() {
    the_main_queue()->reopen();
}
bool MainQueueServer::serving() {
    return the_main_queue()->serving();
}
int MainQueueServer::wake_fd() {
    return the_main_queue()->wake_fd();
}
void MainQueueServer::run_pending() {
    the_main_queue()->run_pending();
}

void Semaphore::signal() {
    // Notified under the lock: a waiter that returns may destroy the semaphore at once.
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    cv_.notify_one();
}

void Semaphore::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return count_ > 0; });
    --count_;
}

bool Semaphore::wait_until(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [&] { return count_ > 0; })) {
        return false;
    }
    --count_;
    return true;
}

}  // namespace os::dispatch
