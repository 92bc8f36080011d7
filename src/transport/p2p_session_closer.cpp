/*
 * Destroys handed-over sessions one at a time, in the order given, on a worker thread that `close`
 * starts only when none is running. `run` drains the queue and clears `running_` under the lock.
 * `finish` waits until the queue is empty and no session is mid-close.
 */
#include "transport/p2p_session_closer.h"

P2PSessionCloser::~P2PSessionCloser() {
    finish();
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) {
        thread_.join();
    }
}

void P2PSessionCloser::close(std::unique_ptr<P2PSession> session) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(session));
    if (running_) {
        return;
    }
    // The last thread has left `run` (it cleared `running_` under the lock on its way out).
    if (thread_.joinable()) {
        thread_.join();
    }
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

size_t P2PSessionCloser::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + (closing_ ? 1 : 0);
}

void P2PSessionCloser::finish() {
    std::unique_lock lock(mutex_);
    closed_.wait(lock, [this] { return queue_.empty() && !closing_; });
}

void P2PSessionCloser::run() {
    std::unique_lock lock(mutex_);
    while (!queue_.empty()) {
        std::unique_ptr<P2PSession> session = std::move(queue_.front());
        queue_.pop_front();
        closing_ = true;
        lock.unlock();
        // The session is destroyed with the lock released, so `close` and `pending` do not wait
        // behind a slow teardown.
        session.reset();
        lock.lock();
        closing_ = false;
        closed_.notify_all();
    }
    running_ = false;
}
