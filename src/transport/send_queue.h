#pragma once

// The bounded queue of outgoing WebSocket messages, filled by any thread and drained by the
// I/O thread. A message that does not fit is dropped and counted, and the drops are warned
// about at most once per warning interval, so a stalled peer can neither exhaust memory nor
// flood the log. Messages that must not be lost (small control messages whose loss would
// break a session) are taken whatever the bound.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace net {

struct OutgoingMessage {
    bool binary = false;
    // Sent as one message: head followed by body (a text message uses head alone).
    std::string head;
    std::vector<uint8_t> body;
    bool droppable = true;

    size_t size() const { return head.size() + body.size(); }
};

class SendQueue {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWarningInterval{10};

    explicit SendQueue(
        size_t max_bytes, std::function<Clock::time_point()> now = [] { return Clock::now(); });

    void set_max_bytes(size_t max_bytes);
    // False when the message was dropped for want of room; never for one not droppable.
    bool push(OutgoingMessage message);
    // The oldest waiting message; it counts against the bound until `finished`.
    std::optional<OutgoingMessage> pop();
    void finished(size_t bytes);
    // Drops every waiting message (not the one being written); not counted as drops.
    void clear();

    size_t queued_bytes() const;
    uint64_t dropped() const;

  private:
    mutable std::mutex mutex_;
    size_t max_bytes_;
    std::function<Clock::time_point()> now_;
    std::deque<OutgoingMessage> messages_;
    size_t waiting_bytes_ = 0;
    size_t writing_bytes_ = 0;
    uint64_t dropped_ = 0;
    uint64_t dropped_since_warning_ = 0;
    std::optional<Clock::time_point> last_warning_;
};

}  // namespace net
