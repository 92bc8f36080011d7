/*
 * Tracks whether the RandR monitor layout seen from one root window has changed. create asks the
 * server for screen, CRTC and output change events. handle_event sets a flag from each matching
 * event, and take reads and clears that flag.
 */
#include "os/x11_layout_watcher.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "os/x11_connection.h"

namespace os::x11 {

std::unique_ptr<LayoutWatcher> LayoutWatcher::create(Connection& connection, unsigned long root) {
    std::unique_ptr<LayoutWatcher> watcher(new LayoutWatcher());
    Display* display = connection.get();
    int event_base = 0;
    int error_base = 0;
    if (XRRQueryExtension(display, &event_base, &error_base)) {
        watcher->event_base_ = event_base;
        XRRSelectInput(
            display, root,
            RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
    return watcher;
}

bool LayoutWatcher::handle_event(XEvent& event) {
    // With a negative event base nothing can match, so every event returns false and is left to
    // other handlers.
    if (event_base_ < 0) {
        return false;
    }
    if (event.type == event_base_ + RRScreenChangeNotify) {
        // Xlib's own idea of the screen's size follows only through this.
        XRRUpdateConfiguration(&event);
        changed_ = true;
        return true;
    }
    if (event.type == event_base_ + RRNotify) {
        changed_ = true;
        return true;
    }
    return false;
}

// Reading and clearing happen in one call, so a change that arrives after a take is reported by
// the next take.
bool LayoutWatcher::take() {
    bool changed = changed_;
    changed_ = false;
    return changed;
}

}  // namespace os::x11
