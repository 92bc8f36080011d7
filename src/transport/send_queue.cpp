#include "transport/send_queue.h"

#include <spdlog/spdlog.h>

namespace net {

SendQueue::SendQueue(size_t max_bytes, std::function<Clock::time_point()> now)
    : max_bytes_(max_bytes), now_(std::move(now)) {}

void SendQueue::set_max_bytes(size_t max_bytes) {
    std::lock_guard lock(mutex_);
    max_bytes_ = max_bytes;
}

bool SendQueue::push(OutgoingMessage message) {
    std::lock_guard lock(mutex_);
    if (message.replaceable) {
        message.droppable = false;
        if (replace_waiting(message)) {
            return true;
        }
    }
    const size_t size = message.size();
    const size_t used = waiting_bytes_ + writing_bytes_;
    if (message.droppable && (size > max_bytes_ || used > max_bytes_ - size)) {
        count_drop(used);
        return false;
    }
    waiting_bytes_ += size;
    const bool replaceable = message.replaceable;
    std::string head = replaceable ? message.head : std::string();
    messages_.push_back(std::move(message));
    if (replaceable) {
        replaceable_.emplace(std::move(head), std::prev(messages_.end()));
    }
    return true;
}

bool SendQueue::replace_waiting(OutgoingMessage& message) {
    const auto found = replaceable_.find(message.head);
    if (found == replaceable_.end()) {
        return false;
    }
    OutgoingMessage& waiting = *found->second;
    waiting_bytes_ -= waiting.size();
    waiting_bytes_ += message.size();
    waiting = std::move(message);
    return true;
}

void SendQueue::count_drop(size_t used) {
    ++dropped_;
    ++dropped_since_warning_;
    const auto now = now_();
    if (!last_warning_ || now - *last_warning_ >= kWarningInterval) {
        spdlog::warn("WebSocket send queue full ({} bytes waiting): dropped {} message(s)", used,
                     dropped_since_warning_);
        dropped_since_warning_ = 0;
        last_warning_ = now;
    }
}

std::optional<OutgoingMessage> SendQueue::pop() {
    std::lock_guard lock(mutex_);
    if (messages_.empty()) {
        return std::nullopt;
    }
    if (messages_.front().replaceable) {
        replaceable_.erase(messages_.front().head);
    }
    OutgoingMessage message = std::move(messages_.front());
    messages_.pop_front();
    waiting_bytes_ -= message.size();
    writing_bytes_ += message.size();
    return message;
}

void SendQueue::finished(size_t bytes) {
    std::lock_guard lock(mutex_);
    writing_bytes_ -= std::min(bytes, writing_bytes_);
}

void SendQueue::clear() {
    std::lock_guard lock(mutex_);
    replaceable_.clear();
    messages_.clear();
    waiting_bytes_ = 0;
}

void SendQueue::withdraw(std::string_view head) {
    std::lock_guard lock(mutex_);
    const auto found = replaceable_.find(head);
    if (found == replaceable_.end()) {
        return;
    }
    waiting_bytes_ -= found->second->size();
    messages_.erase(found->second);
    replaceable_.erase(found);
}

size_t SendQueue::queued_bytes() const {
    std::lock_guard lock(mutex_);
    return waiting_bytes_ + writing_bytes_;
}

uint64_t SendQueue::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace net
