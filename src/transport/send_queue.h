#pragma once

// The bounded queue of outgoing WebSocket messages, filled by any thread and drained by the
// I/O thread. A message that does not fit is dropped and counted, and the drops are warned
// about at most once per warning interval, so a stalled peer can neither exhaust memory nor
// flood the log. Messages that must not be lost (small control messages whose loss would
// break a session) are taken whatever the bound; of those a peer can cause at will, at most
// one per head waits: a newer one takes the place of the one waiting, so that a peer that
// asks again and again while reading nothing grows the queue by one message, not by one per
// request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

struct OutgoingMessage {
    bool binary = false;
    // Sent as one message: head followed by body (a text message uses head alone).
    std::string head;
    std::vector<uint8_t> body;
    bool droppable = true;
    // Not droppable, and replaces a waiting replaceable message with the same head.
    bool replaceable = false;

    size_t size() const { return head.size() + body.size(); }
};

class SendQueue {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWarningInterval{10};

    explicit SendQueue(
        size_t max_bytes, std::function<Clock::time_point()> now = [] { return Clock::now(); });

    void set_max_bytes(size_t max_bytes);
    // False when the message was dropped for want of room; never for one not droppable. A
    // replaceable message takes the place (in the order) of the one with its head that is
    // still waiting, if there is one.
    bool push(OutgoingMessage message);
    // The oldest waiting message; it counts against the bound until `finished`.
    std::optional<OutgoingMessage> pop();
    void finished(size_t bytes);
    // Drops every waiting message (not the one being written); not counted as drops.
    void clear();
    // Drops the waiting replaceable message with this head, if any: what it answered is gone.
    void withdraw(std::string_view head);

    size_t queued_bytes() const;
    uint64_t dropped() const;

  private:
    using Messages = std::list<OutgoingMessage>;

    bool replace_waiting(OutgoingMessage& message);
    void count_drop(size_t used);

    mutable std::mutex mutex_;
    size_t max_bytes_;
    std::function<Clock::time_point()> now_;
    Messages messages_;
    // The waiting replaceable messages by head.
    std::map<std::string, Messages::iterator, std::less<>> replaceable_;
    size_t waiting_bytes_ = 0;
    size_t writing_bytes_ = 0;
    uint64_t dropped_ = 0;
    uint64_t dropped_since_warning_ = 0;
    std::optional<Clock::time_point> last_warning_;
};

}  // namespace net
