/*
 * Runs INCR selection transfers as a list of records. Each record pairs a requestor window and
 * property with shared data and an offset. `begin` replaces any transfer to the same window and
 * property, announces the size under the INCR type, and watches the window's property changes.
 * `handle_event` answers each deletion of that property by writing the next part. After the empty
 * final part it forgets the transfer. `expire` and `next_expiry` let the owner's loop drop stalled
 * transfers, and `forget` stops watching a window once no transfer uses it.
 */
#include "os/x11/incr_sender.h"

#include <X11/Xlib.h>

#include <algorithm>

#include "os/x11/connection.h"

namespace os::x11 {

namespace {

// Time allowed between two parts, counted from the last part written rather than from the start.
constexpr auto kStepTimeout = std::chrono::seconds(5);

}  // namespace

IncrSender::IncrSender(Display* display, unsigned long incr_atom, size_t part_size)
    : display_(display), incr_atom_(incr_atom), part_size_(part_size) {}

IncrSender::~IncrSender() {
    // Each `forget` also stops watching the window when no other transfer uses it.
    while (!transfers_.empty()) {
        forget(transfers_.size() - 1);
    }
}

bool IncrSender::begin(unsigned long requestor, unsigned long property, unsigned long type,
                       std::shared_ptr<const std::string> data) {
    // A replaced transfer is removed before the limit is checked, so it does not count against it.
    for (size_t i = 0; i < transfers_.size(); ++i) {
        if (transfers_[i].requestor == requestor && transfers_[i].property == property) {
            forget(i);
            break;
        }
    }
    if (transfers_.size() >= kMaxTransfers) {
        return false;
    }
    ErrorTrap trap(display_);
    // Our own interest in the requestor's window: how we learn that it took a part.
    XSelectInput(display_, requestor, PropertyChangeMask);
    // The announcement's single 32-bit item is clamped to 0x7fffffff. Longer data is still sent in
    // full, part by part.
    long size = static_cast<long>(std::min<size_t>(data->size(), 0x7fffffff));
    XChangeProperty(display_, requestor, property, incr_atom_, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    // `failed` waits for the server, so a requestor window that has gone is found before the
    // transfer is recorded.
    if (trap.failed()) {
        return false;
    }
    // With offset 0, the deletion of the announcement brings the first part.
    transfers_.push_back({requestor, property, type, std::move(data), 0, Clock::now()});
    return true;
}

bool IncrSender::handle_event(const XEvent& event) {
    if (event.type != PropertyNotify || event.xproperty.state != PropertyDelete) {
        return false;
    }
    for (size_t i = 0; i < transfers_.size(); ++i) {
        Transfer& t = transfers_[i];
        if (t.requestor != event.xproperty.window || t.property != event.xproperty.atom) {
            continue;
        }
        // `finished` is read before sending. Once the offset has reached the end, this send writes
        // the empty part and the transfer is dropped. For example, 10 bytes with part size 4 go
        // out as parts of 4, 4, 2 and 0 bytes.
        bool finished = t.offset >= t.data->size();
        if (!send_next(t) || finished) {
            forget(i);
        }
        return true;
    }
    return false;
}

// The part after `offset`, or the empty part that ends the transfer.
bool IncrSender::send_next(Transfer& t) {
    // At the end, the length is 0, which writes the empty ending part.
    size_t length = std::min(part_size_, t.data->size() - t.offset);
    ErrorTrap trap(display_);
    XChangeProperty(display_, t.requestor, t.property, t.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.data->data() + t.offset),
                    static_cast<int>(length));
    t.offset += length;
    t.last_step = Clock::now();
    return !trap.failed();
}

void IncrSender::expire(Clock::time_point now) {
    // Walks backwards, so erasing index i leaves the indices still to be visited in place.
    for (size_t i = transfers_.size(); i-- > 0;) {
        if (now - transfers_[i].last_step >= kStepTimeout) {
            forget(i);
        }
    }
}

std::optional<IncrSender::Clock::time_point> IncrSender::next_expiry() const {
    std::optional<Clock::time_point> next;
    for (const Transfer& t : transfers_) {
        auto at = t.last_step + kStepTimeout;
        if (!next || at < *next) {
            next = at;
        }
    }
    return next;
}

void IncrSender::forget(size_t index) {
    // Copied before the erase, which invalidates the record.
    unsigned long window = transfers_[index].requestor;
    transfers_.erase(transfers_.begin() + static_cast<std::ptrdiff_t>(index));
    bool in_use = std::any_of(transfers_.begin(), transfers_.end(),
                              [window](const Transfer& t) { return t.requestor == window; });
    if (!in_use) {
        // An error from a window that has gone is kept by the trap, not logged.
        ErrorTrap trap(display_);  // the window may be gone
        XSelectInput(display_, window, NoEventMask);
    }
}

}  // namespace os::x11
