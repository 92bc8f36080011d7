/*
 * Watches one root window with a DAMAGE object and reports whether drawing touched a rectangle of
 * it. `handle_event` only raises a flag on damage notifications. `take` clears the flag and
 * subtracts the damage gathered so far. When the area is not the whole screen, `take` moves that
 * damage into an XFIXES region so each of its rectangles can be tested against the area.
 */
#include "os/x11/damage_tracker.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include "os/x11/connection.h"

namespace os::x11 {

std::unique_ptr<DamageTracker> DamageTracker::create(Connection& connection, unsigned long root,
                                                     const Area& area, std::string* error) {
    Display* display = connection.get();
    int damage_event = 0;
    int damage_error = 0;
    int fixes_event = 0;
    int fixes_error = 0;
    if (!XDamageQueryExtension(display, &damage_event, &damage_error) ||
        !XFixesQueryExtension(display, &fixes_event, &fixes_error)) {
        *error = "the X server has no DAMAGE or XFIXES extension";
        return nullptr;
    }
    XWindowAttributes root_attributes{};
    // The whole-screen test compares the area with the root's size. On a 1920×1080 root, the area
    // {0, 0, 1920, 1080} is whole and skips fetching regions.
    XGetWindowAttributes(display, root, &root_attributes);
    bool whole = area.x == 0 && area.y == 0 && area.width == root_attributes.width &&
                 area.height == root_attributes.height;
    std::unique_ptr<DamageTracker> tracker(new DamageTracker(connection, area, whole));
    tracker->event_base_ = damage_event;
    // With NonEmpty reporting, the server sends an event when the damage goes from empty to
    // non-empty. The subtract in `take` empties it again, so later drawing raises a new event.
    tracker->damage_ = XDamageCreate(display, root, XDamageReportNonEmpty);
    if (!whole) {
        tracker->parts_ = XFixesCreateRegion(display, nullptr, 0);
    }
    return tracker;
}

DamageTracker::DamageTracker(Connection& connection, const Area& area, bool whole_screen)
    : connection_(connection), area_(area), whole_screen_(whole_screen) {}

DamageTracker::~DamageTracker() {
    if (connection_.lost()) {
        return;  // the server freed everything of ours
    }
    Display* display = connection_.get();
    if (parts_ != 0) {
        XFixesDestroyRegion(display, parts_);
    }
    XDamageDestroy(display, damage_);
}

bool DamageTracker::handle_event(const XEvent& event) {
    if (event.type != event_base_ + XDamageNotify) {
        return false;
    }
    pending_ = true;
    return true;
}

bool DamageTracker::take() {
    if (!pending_) {
        return false;
    }
    pending_ = false;
    Display* display = connection_.get();
    if (whole_screen_) {
        // With no region given, the damage is simply cleared.
        XDamageSubtract(display, damage_, 0, 0);
        return true;
    }
    // `parts_` receives the damage removed here, replacing what it held, so only drawing since the
    // last take is tested.
    XDamageSubtract(display, damage_, 0, parts_);
    int count = 0;
    XRectangle bounds{};
    XRectangle* rects = XFixesFetchRegionAndBounds(display, parts_, &count, &bounds);
    bool touched = false;
    // The loop stops at the first rectangle that meets the area.
    for (int i = 0; i < count && !touched; ++i) {
        touched = area_.intersects(Area{rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    }
    if (rects != nullptr) {
        XFree(rects);
    }
    return touched;
}

}  // namespace os::x11
