#pragma once

// The display's input stream as an event tap: posted events become XTEST fake input on the X
// display, so the server treats them as a device's.
//
// - A mouse event moves the pointer to its location (truncated to whole pixels and clamped to
//   the screen) and presses or releases its button; a dragged type is motion with the button
//   already held. A scroll of n lines clicks button 4 (n > 0) or 5 (n < 0) |n| times.
// - A keyboard event presses or releases the key at its position (see os/x11/key_positions.h);
//   a position without a key here posts nothing. A flags-changed event changes only the held
//   modifiers (below).
// - X events carry no modifier flags; the server's modifier state is the set of modifier keys
//   held. Before each event the tap holds exactly the modifiers of the event's flags (Shift,
//   Control, Option as Alt, Command as Super): it presses those whose keys the server does not
//   hold and releases those it held for an earlier event that this one does not carry. They
//   stay held while a key that a posted event pressed is down, so the server's autorepeat of
//   that key carries them too; once no such key is down they are released, and the tap's
//   end releases them as well. A modifier held on the host's own keyboard stays held: an event
//   cannot take it away. Keys and buttons that events press stay down until an event releases
//   them, as a device's would.
//
// Made on any thread; `post` is then called on one thread at a time. It never waits on the
// server beyond flushing what it wrote. An event goes to the server at once, unless it follows
// the last flush by less than a millisecond: it then goes with the tap's next flush, at most a
// millisecond after that one, so that a flood of events costs a system call a millisecond
// rather than several per event. A thread of the tap's own makes those flushes and reads what
// the server sends (other keyboards' keys, the screen's size) as it comes, so nothing piles up
// on the connection between posts; it ends with the tap, which sends what is left. Without a
// display, or on a server without XTEST, every event is dropped; so is every event once the server
// has gone, which the tap warns of once.

#include <bitset>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/cg/event_tap.h"
#include "os/cg/event_types.h"
#include "os/cg/geometry.h"
#include "os/posix/event_fd.h"

namespace os::x11 {
class Connection;
}

namespace os::cg {

class XTestEventTap final : public EventTap {
  public:
    // Connects to `display`, or to $DISPLAY when empty; never none.
    static std::shared_ptr<XTestEventTap> open(const std::string& display = {});
    // True when the display was opened and has the XTEST extension.
    static bool display_has_xtest(const std::string& display = {});

    ~XTestEventTap() override;
    XTestEventTap(const XTestEventTap&) = delete;
    XTestEventTap& operator=(const XTestEventTap&) = delete;

    void post(const Event& event) override;

  private:
    explicit XTestEventTap(std::unique_ptr<x11::Connection> connection);
    void watch_keyboards();
    using Clock = std::chrono::steady_clock;

    void read_events(int fd);
    void read_pending();
    void flush(Clock::time_point now);
    bool close_if_lost();
    bool held_by_server(uint16_t key_code) const;
    void hold_modifiers(EventFlags flags);
    void deliver(const Event& event);
    void move_pointer(Point location);
    void click(unsigned button, bool press);
    void key(uint8_t keycode, bool press);

    std::unique_ptr<x11::Connection> connection_;
    bool xtest_ = false;
    unsigned long root_ = 0;
    int width_ = 0;
    int height_ = 0;
    int xi_opcode_ = -1;
    // Devices whose keys are fake input (ours and other XTEST clients').
    std::vector<int> fake_keyboards_;
    // Keys held on the server by every other keyboard, as last read from it.
    std::bitset<256> held_;
    // Keys that posted key events hold down, and the modifier keys held for events' flags.
    std::bitset<256> pressed_keys_;
    std::bitset<256> modifier_keys_;
    // Requests written since the last flush, which the thread is to send; when that was.
    bool unflushed_ = false;
    Clock::time_point last_flush_;
    // Serialises the reader with `post`: both use the connection and what it has told.
    std::mutex mutex_;
    posix::EventFd stop_;
    posix::EventFd wake_;  // requests wait for the thread's flush
    std::thread reader_;
};

}  // namespace os::cg
