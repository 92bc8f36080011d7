/*
 * Implements the recording X client. The constructor opens a connection of its own, maps an
 * override-redirect InputOnly window over the whole screen and gives it the focus, waiting for
 * MapNotify and then FocusIn so that a test starts only once input would reach the window.
 * wait_until moves queued events into records_ through read_pending, which keeps key, button and
 * motion events and drops the rest. It polls the connection in 10 ms steps until the caller's
 * predicate holds or the deadline passes. held_keys and pointer_mask ask the server directly and
 * do not look at the records.
 */
#include "unit/control/x_input_recorder_support.h"

#include <X11/Xlib.h>
#include <poll.h>

#include <stdexcept>

namespace test {

namespace {

// Key, button and motion events feed the records; StructureNotifyMask brings the MapNotify and
// FocusChangeMask the FocusIn that the constructor waits for.
constexpr long kInputMask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask | StructureNotifyMask | FocusChangeMask;

// A test may end the server under this client: its later requests then do nothing.
void ignore_lost_server(Display*, void*) {}

// Reads and discards events until one of `type` arrives, so it is called only from the
// constructor, before anything is recorded; returns false at the deadline.
bool wait_for(Display* display, int type, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    XEvent event;
    while (std::chrono::steady_clock::now() < deadline) {
        while (XPending(display) > 0) {
            XNextEvent(display, &event);
            if (event.type == type) {
                return true;
            }
        }
        // Blocks for at most 10 ms waiting for data on the connection, so the deadline is checked
        // at least that often without spinning on XPending.
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, 10);
    }
    return false;
}

}  // namespace

XInputRecorder::XInputRecorder(const std::string& display)
    : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) {
        throw std::runtime_error("cannot open " + display);
    }
    // Set before any other request, so that losing the server during a later call runs the empty
    // handler instead of Xlib's default, which exits the process.
    XSetIOErrorExitHandler(display_, ignore_lost_server, nullptr);
    int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    // Override-redirect keeps a window manager from moving or decorating the window, so it covers
    // the screen at 0,0 exactly as created.
    attributes.override_redirect = True;
    attributes.event_mask = kInputMask;
    window_ =
        XCreateWindow(display_, RootWindow(display_, screen), 0, 0,
                      static_cast<unsigned>(DisplayWidth(display_, screen)),
                      static_cast<unsigned>(DisplayHeight(display_, screen)), 0, CopyFromParent,
                      InputOnly, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapWindow(display_, window_);
    if (!wait_for(display_, MapNotify, std::chrono::seconds(10))) {
        throw std::runtime_error("the recording window was not mapped");
    }
    // The focus is set only after MapNotify: X refuses to focus a window that is not viewable.
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    if (!wait_for(display_, FocusIn, std::chrono::seconds(10))) {
        throw std::runtime_error("the recording window did not get the focus");
    }
}

// Closing the connection also frees the window, because the server destroys a client's resources
// when it disconnects.
XInputRecorder::~XInputRecorder() {
    XCloseDisplay(display_);
}

void XInputRecorder::read_pending() {
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        switch (event.type) {
            case KeyPress:
            case KeyRelease:
                // The state is the mask before the event, so a key's own press does not show in
                // its record's state.
                records_.push_back(
                    {event.type == KeyPress ? XInputRecord::key_press : XInputRecord::key_release,
                     event.xkey.x_root, event.xkey.y_root, event.xkey.state, event.xkey.keycode});
                break;
            case ButtonPress:
            case ButtonRelease:
                records_.push_back({event.type == ButtonPress ? XInputRecord::button_press
                                                              : XInputRecord::button_release,
                                    event.xbutton.x_root, event.xbutton.y_root, event.xbutton.state,
                                    event.xbutton.button});
                break;
            case MotionNotify:
                // Motion has no keycode or button, so detail is 0.
                records_.push_back({XInputRecord::motion, event.xmotion.x_root,
                                    event.xmotion.y_root, event.xmotion.state, 0});
                break;
            default:
                break;
        }
    }
}

bool XInputRecorder::wait_until(const std::function<bool(const std::vector<XInputRecord>&)>& done,
                                std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Reads before testing and tests once more before giving up, so a predicate that already
        // holds returns at once, and events that arrived just before the deadline still count.
        read_pending();
        if (done(records_)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        poll(&fd, 1, 10);
    }
}

std::vector<int> XInputRecorder::held_keys() {
    // XQueryKeymap fills 32 bytes, one bit per keycode 0 to 255, low bit first within each byte:
    // keycode 38 is bit 6 of byte 4.
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    std::vector<int> held;
    for (int code = 0; code < 256; ++code) {
        if ((keys[code / 8] >> (code % 8)) & 1) {
            held.push_back(code);
        }
    }
    return held;
}

unsigned XInputRecorder::pointer_mask() {
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned mask = 0;
    // Only the mask is kept; the windows and coordinates the query also returns are dropped.
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &x, &y,
                  &mask);
    return mask;
}

}  // namespace test
