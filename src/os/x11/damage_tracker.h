#pragma once

// Tells whether a rectangle of a screen was drawn on since it was last asked (DAMAGE).
//
// Belongs to the thread that owns its connection; events read there are offered to it through
// `handle_event`.

#include <memory>
#include <string>

#include "os/x11/area.h"

union _XEvent;

namespace os::x11 {

class Connection;

class DamageTracker {
  public:
    // Watches `area` of the screen whose root window is `root`; none with the reason in `error`
    // when the server has no DAMAGE or XFIXES extension.
    static std::unique_ptr<DamageTracker> create(Connection& connection, unsigned long root,
                                                 const Area& area, std::string* error);
    ~DamageTracker();
    DamageTracker(const DamageTracker&) = delete;
    DamageTracker& operator=(const DamageTracker&) = delete;

    // True when the event was this tracker's.
    bool handle_event(const _XEvent& event);
    // Something was drawn somewhere on the screen since the last `take`.
    bool pending() const { return pending_; }
    // Forgets what was drawn so far; true when any of it touched the area. What is drawn from
    // now on is reported anew, so a picture taken after this call misses nothing.
    bool take();

  private:
    DamageTracker(Connection& connection, const Area& area, bool whole_screen);

    Connection& connection_;
    Area area_;
    bool whole_screen_;
    int event_base_ = 0;
    unsigned long damage_ = 0;
    unsigned long parts_ = 0;  // region that receives what `take` removes
    bool pending_ = true;      // nothing is known about the screen before the first take
};

}  // namespace os::x11
