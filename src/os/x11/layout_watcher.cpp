#include "os/x11/layout_watcher.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "os/x11/connection.h"

namespace os::x11 {

namespace {

// Asked in the core protocol first: the RandR library keeps memory for every connection it
// asks on a server without the extension.
int randr_event_base(Display* display) {
    int opcode = 0;
    int event_base = 0;
    int error_base = 0;
    if (!XQueryExtension(display, "RANDR", &opcode, &event_base, &error_base) ||
        !XRRQueryExtension(display, &event_base, &error_base)) {
        return -1;
    }
    return event_base;
}

}  // namespace

std::unique_ptr<LayoutWatcher> LayoutWatcher::create(Connection& connection, unsigned long root) {
    std::unique_ptr<LayoutWatcher> watcher(new LayoutWatcher());
    watcher->event_base_ = randr_event_base(connection.get());
    watcher->select(connection, root);
    return watcher;
}

std::unique_ptr<LayoutWatcher> LayoutWatcher::create(Connection& connection) {
    std::unique_ptr<LayoutWatcher> watcher(new LayoutWatcher());
    Display* display = connection.get();
    watcher->event_base_ = randr_event_base(display);
    for (int screen = 0; screen < ScreenCount(display); ++screen) {
        watcher->select(connection, RootWindow(display, screen));
    }
    return watcher;
}

void LayoutWatcher::select(Connection& connection, unsigned long root) {
    if (event_base_ < 0) {
        return;
    }
    Display* display = connection.get();
    XRRSelectInput(display, root,
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    // Added to what this connection already takes from the root window: a selection replaces
    // the connection's earlier one.
    XWindowAttributes attributes{};
    long mask = XGetWindowAttributes(display, root, &attributes) ? attributes.your_event_mask : 0;
    XSelectInput(display, root, mask | StructureNotifyMask);
    roots_.push_back(root);
}

bool LayoutWatcher::handle_event(XEvent& event) {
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
    if (event.type == ConfigureNotify &&
        std::find(roots_.begin(), roots_.end(), event.xconfigure.window) != roots_.end()) {
        changed_ = true;
        return true;
    }
    return false;
}

bool LayoutWatcher::take() {
    bool changed = changed_;
    changed_ = false;
    return changed;
}

}  // namespace os::x11
