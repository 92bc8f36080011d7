/*
 * Keeps outgoing messages in a list under one mutex and counts against the bound both the bytes
 * waiting and the bytes popped but not yet reported `finished`. `push` replaces, refuses or
 * appends a message. `pop` first sweeps stale video, then hands over the front. `broken_` refuses
 * a head's plain frames until its key frame, and `lost_` gathers heads for `take_lost_video`.
 * Replaceable messages are also indexed by key, so that a newer one overwrites the waiting one in
 * place.
 */
#include "transport/send_queue.h"

#include <spdlog/spdlog.h>

namespace net {

SendQueue::SendQueue(size_t max_bytes, std::function<Clock::time_point()> now)
    : max_bytes_(max_bytes), now_(std::move(now)) {}

void SendQueue::set_max_bytes(size_t max_bytes) {
    std::lock_guard lock(mutex_);
    max_bytes_ = max_bytes;
}

void SendQueue::set_max_video_age(Clock::duration max_age) {
    std::lock_guard lock(mutex_);
    max_video_age_ = max_age;
}

bool SendQueue::push(OutgoingMessage message) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    if (message.replaceable) {
        // A replaceable message is never droppable, so room never refuses it, and on replacement
        // it keeps the queue position of the one it replaces.
        message.droppable = false;
        if (replace_waiting(message)) {
            return true;
        }
    }
    const bool video = message.video != OutgoingMessage::Video::None;
    // Video is made droppable even when the caller said otherwise.
    message.droppable = message.droppable || video;
    // It would build on a frame the viewer never gets.
    if (message.video == OutgoingMessage::Video::Frame && broken_.count(message.head) != 0) {
        count_drops(0, 1, now);
        return false;
    }
    if (!fits(message)) {
        if (video) {
            // A video message refused for room marks its head broken, so that head's later plain
            // frames are refused until a key frame is queued.
            broken_.insert(message.head);
        }
        count_drops(1, 0, now);
        return false;
    }
    if (message.video == OutgoingMessage::Video::KeyFrame) {
        forget_loss(message.head);  // the viewer starts over from this frame
    }
    message.queued = now;
    waiting_bytes_ += message.size();
    const bool replaceable = message.replaceable;
    // The key is taken before the move, which empties `message`.
    std::string key = replaceable ? message.replace_key() : std::string();
    messages_.push_back(std::move(message));
    if (replaceable) {
        // A list iterator stays valid while other elements are inserted or erased, so the map can
        // point straight at the element.
        replaceable_.emplace(std::move(key), std::prev(messages_.end()));
    }
    return true;
}

bool SendQueue::fits(const OutgoingMessage& message) const {
    const size_t size = message.size();
    const size_t used = waiting_bytes_ + writing_bytes_;
    // The size is checked against the bound first so that `max_bytes_ - size` cannot wrap. With
    // bound 100 and 70 used, a 30-byte message fits (70 <= 70) and a 31-byte one does not (70 >
    // 69).
    return !message.droppable || (size <= max_bytes_ && used <= max_bytes_ - size);
}

void SendQueue::forget_loss(std::string_view head) {
    if (const auto found = broken_.find(head); found != broken_.end()) {
        broken_.erase(found);
    }
    if (const auto found = lost_.find(head); found != lost_.end()) {
        lost_.erase(found);
    }
}

bool SendQueue::replace_waiting(OutgoingMessage& message) {
    const auto found = replaceable_.find(message.replace_key());
    if (found == replaceable_.end()) {
        return false;
    }
    OutgoingMessage& waiting = *found->second;
    waiting_bytes_ -= waiting.size();
    waiting_bytes_ += message.size();
    // Move-assigned into the same list node, so the map entry and the position in the queue stay
    // as they were.
    waiting = std::move(message);
    return true;
}

void SendQueue::count_drops(uint64_t for_room, uint64_t stale, Clock::time_point now) {
    dropped_ += for_room + stale;
    dropped_since_warning_ += for_room + stale;
    stale_since_warning_ += stale;
    // No warning is given when nothing was dropped, or when the last warning is younger than
    // kWarningInterval; the since-warning counts then carry over to the next warning.
    if (for_room + stale == 0 || (last_warning_ && now - *last_warning_ < kWarningInterval)) {
        return;
    }
    const size_t used = waiting_bytes_ + writing_bytes_;
    std::string stale_part;
    if (stale_since_warning_ > 0) {
        const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(max_video_age_);
        stale_part = ", " + std::to_string(stale_since_warning_) +
                     " of them video frame(s) too late to show (over " +
                     std::to_string(bound.count()) + " ms old, or building on a lost one)";
    }
    spdlog::warn("WebSocket send queue {} ({} bytes waiting): dropped {} message(s){}",
                 for_room > 0 ? "full" : "falling behind", used, dropped_since_warning_,
                 stale_part);
    dropped_since_warning_ = 0;
    stale_since_warning_ = 0;
    last_warning_ = now;
}

bool SendQueue::stale(const OutgoingMessage& message, Clock::time_point now) const {
    // With `max_video_age_` at its default `duration::max()`, no frame is ever stale.
    return message.video != OutgoingMessage::Video::None && now - message.queued > max_video_age_;
}

// Video waits in the order it was queued, so once the first frame waiting is stale, the pass
// over the queue finds every stale frame at once; frames of a head queued after one of its
// frames was dropped do not decode without it, up to the head's next key frame.
void SendQueue::drop_stale_video(Clock::time_point now) {
    std::set<std::string, std::less<>> cut;
    uint64_t dropped = 0;
    for (auto it = messages_.begin(); it != messages_.end();) {
        const bool key_frame = it->video == OutgoingMessage::Video::KeyFrame;
        const bool builds_on_lost =
            it->video == OutgoingMessage::Video::Frame && cut.count(it->head) != 0;
        if (!stale(*it, now) && !builds_on_lost) {
            // A key frame that is kept ends its head's cut, so that head's frames after it are
            // kept again.
            if (key_frame) {
                cut.erase(it->head);
            }
            ++it;
            continue;
        }
        // Any dropped frame, key frame or not, starts or extends the cut for its head.
        cut.insert(it->head);
        lost_.insert(it->head);
        waiting_bytes_ -= it->size();
        it = messages_.erase(it);
        ++dropped;
    }
    // Heads still cut after the pass make `push` refuse their plain frames until a key frame
    // arrives.
    broken_.insert(cut.begin(), cut.end());
    count_drops(0, dropped, now);
}

std::optional<OutgoingMessage> SendQueue::pop() {
    std::lock_guard lock(mutex_);
    if (!messages_.empty()) {
        const auto now = now_();
        // The sweep runs only when the front message itself is stale video.
        if (stale(messages_.front(), now)) {
            drop_stale_video(now);
        }
    }
    if (messages_.empty()) {
        return std::nullopt;
    }
    if (messages_.front().replaceable) {
        // Removed from the index, so a later replaceable message with this key is queued afresh
        // rather than replacing one already being written.
        replaceable_.erase(messages_.front().replace_key());
    }
    OutgoingMessage message = std::move(messages_.front());
    messages_.pop_front();
    waiting_bytes_ -= message.size();
    writing_bytes_ += message.size();
    return message;
}

void SendQueue::finished(size_t bytes) {
    std::lock_guard lock(mutex_);
    // Clamped, so reporting more bytes than are counted leaves zero instead of wrapping.
    writing_bytes_ -= std::min(bytes, writing_bytes_);
}

void SendQueue::clear() {
    std::lock_guard lock(mutex_);
    replaceable_.clear();
    messages_.clear();
    // `writing_bytes_` is kept, because the message being written holds its bytes until
    // `finished`.
    waiting_bytes_ = 0;
    broken_.clear();
    lost_.clear();
}

void SendQueue::withdraw(std::string_view head) {
    std::lock_guard lock(mutex_);
    forget_loss(head);
    // The key has the form `replace_key` gives a binary message whose own key is empty.
    const auto found = replaceable_.find("b" + std::string(head));
    if (found == replaceable_.end()) {
        return;
    }
    waiting_bytes_ -= found->second->size();
    messages_.erase(found->second);
    replaceable_.erase(found);
}

std::vector<std::string> SendQueue::take_lost_video() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lost(lost_.begin(), lost_.end());
    lost_.clear();
    return lost;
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
