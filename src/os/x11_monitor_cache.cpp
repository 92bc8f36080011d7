#include "os/x11_monitor_cache.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>

namespace os::x11 {

namespace {

std::string display_variable() {
    const char* name = std::getenv("DISPLAY");
    return name != nullptr ? name : "";
}

}  // namespace

MonitorCache& MonitorCache::shared() {
    static MonitorCache cache;
    return cache;
}

MonitorCache::~MonitorCache() {
    if (connection_) {
        connection_->check_lost();  // a loss met inside XCloseDisplay would hang it
    }
}

std::optional<std::vector<Monitor>> MonitorCache::read() {
    std::lock_guard lock(mutex_);
    const std::string name = display_variable();
    // A connection found lost here is replaced at once: the server may be back.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!usable(name)) {
            open(name);
            if (!connection_) {
                return std::nullopt;
            }
        }
        // Every change made before this call now has its event in our queue.
        XSync(connection_->get(), False);
        stale_ = take_changes() || stale_;
        if (connection_->lost()) {
            connection_.reset();
            continue;
        }
        if (stale_) {
            monitors_ = read_monitors(connection_->get());
            stale_ = connection_->lost();
        }
        if (!connection_->lost()) {
            return monitors_;
        }
        connection_.reset();
    }
    return std::nullopt;
}

bool MonitorCache::usable(const std::string& name) const {
    return connection_ && !connection_->lost() && name == name_;
}

void MonitorCache::open(const std::string& name) {
    // Nothing on this connection uses fonts, so closing the old one leaves nothing behind.
    if (connection_) {
        connection_->check_lost();
    }
    connection_ = Connection::open(name);
    name_ = name;
    stale_ = true;
    event_base_ = -1;
    if (!connection_) {
        return;
    }
    Display* display = connection_->get();
    int opcode = 0;
    int error_base = 0;
    // Asked in the core protocol first: the RandR library keeps memory for every connection
    // it asks on a server without the extension.
    if (!XQueryExtension(display, "RANDR", &opcode, &event_base_, &error_base) ||
        !XRRQueryExtension(display, &event_base_, &error_base)) {
        event_base_ = -1;
        return;  // without RandR the layout is the screens', which never change
    }
    for (int screen = 0; screen < ScreenCount(display); ++screen) {
        XRRSelectInput(
            display, RootWindow(display, screen),
            RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
}

bool MonitorCache::take_changes() {
    Display* display = connection_->get();
    bool changed = false;
    while (!connection_->lost() && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event_base_ < 0) {
            continue;
        }
        if (event.type == event_base_ + RRScreenChangeNotify) {
            XRRUpdateConfiguration(&event);  // Xlib's own idea of the screen's size
            changed = true;
        } else if (event.type == event_base_ + RRNotify) {
            changed = true;
        }
    }
    return changed;
}

}  // namespace os::x11
