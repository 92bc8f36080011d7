#pragma once

// The owner's side of INCR transfers: a text too large for one request goes to its requestor
// in parts, each written once the requestor has deleted the one before, and an empty part
// ends it. A requestor that stops taking parts is forgotten after a while. Only so many
// transfers run at once: requestors that never take a part cannot make it hold more.
//
// Belongs to the selection owner's thread and its connection.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

union _XEvent;
struct _XDisplay;

namespace os::x11 {

class IncrSender {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr size_t kMaxTransfers = 16;

    IncrSender(_XDisplay* display, unsigned long incr_atom, size_t part_size);
    ~IncrSender();
    IncrSender(const IncrSender&) = delete;
    IncrSender& operator=(const IncrSender&) = delete;

    // Writes the INCR announcement into the requestor's property; false when the requestor's
    // window is gone or `kMaxTransfers` others are under way. A transfer to the same property
    // of the same window is replaced.
    bool begin(unsigned long requestor, unsigned long property, unsigned long type,
               std::shared_ptr<const std::string> data);
    // True when the event belonged to a transfer.
    bool handle_event(const _XEvent& event);
    void expire(Clock::time_point now);
    // When the next transfer may expire; none while there is none.
    std::optional<Clock::time_point> next_expiry() const;
    size_t part_size() const { return part_size_; }
    // Forgets every transfer without a word to the server, whose connection has been lost.
    void abandon() { transfers_.clear(); }

  private:
    struct Transfer {
        unsigned long requestor = 0;
        unsigned long property = 0;
        unsigned long type = 0;
        std::shared_ptr<const std::string> data;
        size_t offset = 0;
        Clock::time_point last_step;
    };

    bool send_next(Transfer& transfer);
    void forget(size_t index);

    _XDisplay* display_;
    unsigned long incr_atom_;
    size_t part_size_;
    std::vector<Transfer> transfers_;
};

}  // namespace os::x11
