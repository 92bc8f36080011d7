/*
 * Runs run() on its own thread, which takes events from the deque under one mutex and calls the
 * callback with the lock released, so post, wait_for_room, wake_at and stop can proceed meanwhile.
 * backlog_bytes_ grows by each event's cost in post and shrinks after delivery; a stored resume is
 * called once it has fallen to half the bound.
 */
#include "transport/callback_thread.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <exception>

namespace net {

CallbackThread::CallbackThread(OnMessageCallback callback, size_t max_backlog_bytes,
                               std::string name)
    : callback_(std::move(callback)), max_backlog_bytes_(max_backlog_bytes) {
    // Started in the body, after every member is set up, since run reads them straight away.
    thread_ = std::thread([this, name = std::move(name)] {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        run();
    });
}

CallbackThread::~CallbackThread() {
    stop();
}

size_t CallbackThread::cost(const WebSocketMessage& message) {
    // A fixed share per event keeps a flood of empty events bounded too.
    return 64 + message.str.size() + message.close_reason.size() + message.error_reason.size();
}

bool CallbackThread::post(WebSocketMessage message) {
    std::lock_guard lock(mutex_);
    // Once stopping, events are dropped, and true keeps the poster from waiting for a resume that
    // stop has cleared.
    if (stopping_) {
        return true;
    }
    backlog_bytes_ += cost(message);
    events_.push_back(std::move(message));
    wake_.notify_one();
    // Checked after adding: with a bound of 1000 and 950 queued, a 36-byte text (cost 100) brings
    // the backlog to 1050 and the result is false.
    return backlog_bytes_ < max_backlog_bytes_;
}

bool CallbackThread::wait_for_room(std::function<void()> resume) {
    std::lock_guard lock(mutex_);
    // Resuming at half the bound, 500 of 1000, leaves a gap so reading does not stop and start
    // again on every event.
    if (stopping_ || backlog_bytes_ <= max_backlog_bytes_ / 2) {
        return true;
    }
    resume_ = std::move(resume);
    return false;
}

void CallbackThread::wake_at(std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        return;
    }
    wake_at_ = at;
    wake_.notify_one();
}

void CallbackThread::stop(std::optional<WebSocketMessage> last) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        events_.clear();
        backlog_bytes_ = 0;
        resume_ = nullptr;
        wake_at_.reset();
        if (last) {
            events_.push_back(std::move(*last));
        }
        wake_.notify_one();
    }
    if (!thread_.joinable()) {
        return;
    }
    // A thread cannot join itself, so from inside the callback the thread is detached instead.
    if (on_this_thread()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

size_t CallbackThread::backlog_bytes() const {
    std::lock_guard lock(mutex_);
    return backlog_bytes_;
}

std::optional<WebSocketMessage> CallbackThread::next_event(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        // Checked before the events too: a relay that never lets the queue run dry must not
        // put off what is due.
        if (!stopping_ && wake_at_ && std::chrono::steady_clock::now() >= *wake_at_) {
            wake_at_.reset();
            WebSocketMessage wake;
            wake.type = WebSocketMessageType::Wake;
            return wake;
        }
        if (!events_.empty()) {
            WebSocketMessage message = std::move(events_.front());
            events_.pop_front();
            return message;
        }
        if (stopping_) {
            return std::nullopt;  // the last event (if any) has been delivered
        }
        if (wake_at_) {
            wake_.wait_until(lock, *wake_at_);
        } else {
            wake_.wait(lock);
        }
    }
}

void CallbackThread::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        std::optional<WebSocketMessage> next = next_event(lock);
        if (!next) {
            return;
        }
        const WebSocketMessage message = std::move(*next);
        lock.unlock();
        try {
            callback_(message);
        } catch (const std::exception& e) {
            spdlog::error("WebSocket message callback failed: {}", e.what());
        } catch (...) {
            spdlog::error("WebSocket message callback failed");
        }
        lock.lock();
        // Wake events were never counted, and once stop has zeroed the backlog there is nothing to
        // take off; std::min keeps the count from wrapping below zero.
        if (!stopping_ && message.type != WebSocketMessageType::Wake) {
            backlog_bytes_ -= std::min(cost(message), backlog_bytes_);
        }
        // resume is taken out and called without the lock, so it may post or store a new resume
        // without deadlocking.
        if (resume_ && backlog_bytes_ <= max_backlog_bytes_ / 2) {
            auto resume = std::move(resume_);
            resume_ = nullptr;
            lock.unlock();
            resume();
            lock.lock();
        }
    }
}

}  // namespace net
