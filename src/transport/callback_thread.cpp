#include "transport/callback_thread.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <exception>

namespace net {

CallbackThread::CallbackThread(OnMessageCallback callback, size_t max_backlog_bytes,
                               std::string name)
    : callback_(std::move(callback)), max_backlog_bytes_(max_backlog_bytes) {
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
    if (stopping_) {
        return true;
    }
    backlog_bytes_ += cost(message);
    events_.push_back(std::move(message));
    wake_.notify_one();
    return backlog_bytes_ < max_backlog_bytes_;
}

bool CallbackThread::wait_for_room(std::function<void()> resume) {
    std::lock_guard lock(mutex_);
    if (stopping_ || backlog_bytes_ <= max_backlog_bytes_ / 2) {
        return true;
    }
    resume_ = std::move(resume);
    return false;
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
        if (last) {
            events_.push_back(std::move(*last));
        }
        wake_.notify_one();
    }
    if (!thread_.joinable()) {
        return;
    }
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

void CallbackThread::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !events_.empty(); });
        if (events_.empty()) {
            return;  // stopping, and the last event (if any) has been delivered
        }
        WebSocketMessage message = std::move(events_.front());
        events_.pop_front();
        lock.unlock();
        try {
            callback_(message);
        } catch (const std::exception& e) {
            spdlog::error("WebSocket message callback failed: {}", e.what());
        } catch (...) {
            spdlog::error("WebSocket message callback failed");
        }
        lock.lock();
        if (!stopping_) {
            backlog_bytes_ -= std::min(cost(message), backlog_bytes_);
        }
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
