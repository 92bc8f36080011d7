#include "os/cg/xtest_event_tap.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <poll.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "os/cg/event.h"
#include "os/x11/connection.h"
#include "os/x11/key_positions.h"

namespace os::cg {

namespace {

// X buttons.
constexpr unsigned kLeft = 1;
constexpr unsigned kMiddle = 2;
constexpr unsigned kRight = 3;
constexpr unsigned kWheelUp = 4;
constexpr unsigned kWheelDown = 5;

// Events closer together than this go to the server together.
constexpr auto kFlushInterval = std::chrono::milliseconds(1);

// The positions of each modifier's keys: the left-hand one, pressed for a flag, first.
struct ModifierKeys {
    EventFlags flag;
    uint16_t left;
    uint16_t right;
};
constexpr ModifierKeys kModifiers[] = {
    {event_flag_mask_shift, 56, 60},
    {event_flag_mask_control, 59, 62},
    {event_flag_mask_alternate, 58, 61},
    {event_flag_mask_command, 55, 54},
};

int to_pixel(double coordinate, int size) {
    if (!std::isfinite(coordinate)) {
        coordinate = 0;
    }
    double last = std::max(size - 1, 0);
    return static_cast<int>(std::clamp(std::trunc(coordinate), 0.0, last));
}

unsigned button_of(MouseButton button) {
    switch (button) {
        case MouseButton::right:
            return kRight;
        case MouseButton::center:
            return kMiddle;
        default:
            return kLeft;
    }
}

}  // namespace

std::shared_ptr<XTestEventTap> XTestEventTap::open(const std::string& display) {
    return std::shared_ptr<XTestEventTap>(new XTestEventTap(x11::Connection::open(display)));
}

bool XTestEventTap::display_has_xtest(const std::string& display) {
    auto connection = x11::Connection::open(display);
    if (!connection) {
        return false;
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    return XTestQueryExtension(connection->get(), &event_base, &error_base, &major, &minor);
}

XTestEventTap::XTestEventTap(std::unique_ptr<x11::Connection> connection)
    : connection_(std::move(connection)) {
    if (!connection_) {
        return;
    }
    Display* display = connection_->get();
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    xtest_ = XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
    if (!xtest_) {
        return;
    }
    int screen = DefaultScreen(display);
    root_ = RootWindow(display, screen);
    width_ = DisplayWidth(display, screen);
    height_ = DisplayHeight(display, screen);
    // The screen's size follows resizes through the root window's configure events.
    XSelectInput(display, root_, StructureNotifyMask);
    watch_keyboards();
    XFlush(display);
    if (close_if_lost()) {
        return;
    }
    if (stop_.valid() && wake_.valid()) {
        reader_ = std::thread([this, fd = connection_->fd()] { read_events(fd); });
    }
}

XTestEventTap::~XTestEventTap() {
    if (reader_.joinable()) {
        stop_.signal();
        reader_.join();
    }
    if (!connection_) {
        return;
    }
    // The modifiers are the tap's own doing; the server would keep them held after we leave.
    if (!connection_->lost()) {
        hold_modifiers(0);
        XFlush(connection_->get());
    }
    connection_->check_lost();  // a loss met inside XCloseDisplay would hang it
}

// `fd`: the connection's, taken before the thread starts; a post may close the connection.
void XTestEventTap::read_events(int fd) {
    pollfd fds[3] = {{fd, POLLIN, 0}, {stop_.fd(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    int timeout_ms = -1;
    for (;;) {
        if (poll(fds, 3, timeout_ms) < 0 && errno != EINTR) {
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        std::lock_guard lock(mutex_);
        if (!connection_) {
            return;  // lost, and closed by a post
        }
        if ((fds[2].revents & POLLIN) != 0) {
            wake_.clear();
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            read_pending();
        }
        timeout_ms = -1;
        if (unflushed_) {
            const auto now = Clock::now();
            if (now >= last_flush_ + kFlushInterval) {
                flush(now);
            } else {
                timeout_ms = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(last_flush_ + kFlushInterval - now)
                        .count());
            }
        }
        if (close_if_lost()) {
            return;
        }
    }
}

bool XTestEventTap::close_if_lost() {
    if (!connection_->lost()) {
        return false;
    }
    // Xlib lets only the thread that met the loss close the connection; on any other,
    // XCloseDisplay waits for good.
    connection_.reset();
    // Said once: every event from now on is dropped, and a line each would flood the log.
    spdlog::warn("Input: the display's connection is lost; events are dropped from now on");
    return true;
}

// Keeps track of the keys other keyboards hold, from raw key events, so posting needs no
// round trip to learn them.
void XTestEventTap::watch_keyboards() {
    Display* display = connection_->get();
    int event = 0, error = 0;
    int major = 2, minor = 2;
    if (!XQueryExtension(display, "XInputExtension", &xi_opcode_, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
        xi_opcode_ = -1;
        return;
    }
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
        if (devices[i].use == XISlaveKeyboard && std::strstr(devices[i].name, "XTEST")) {
            fake_keyboards_.push_back(devices[i].deviceid);
        }
    }
    XIFreeDeviceInfo(devices);

    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display, root_, &mask, 1);

    char keys[32] = {};
    XQueryKeymap(display, keys);
    for (size_t code = 0; code < held_.size(); ++code) {
        held_[code] = (keys[code / 8] >> (code % 8)) & 1;
    }
}

void XTestEventTap::read_pending() {
    Display* display = connection_->get();
    while (!connection_->lost() && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == ConfigureNotify && event.xconfigure.window == root_) {
            width_ = event.xconfigure.width;
            height_ = event.xconfigure.height;
            continue;
        }
        XGenericEventCookie* cookie = &event.xcookie;
        if (event.type != GenericEvent || cookie->extension != xi_opcode_ ||
            !XGetEventData(display, cookie)) {
            continue;
        }
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        bool fake = std::find(fake_keyboards_.begin(), fake_keyboards_.end(), raw->sourceid) !=
                    fake_keyboards_.end();
        if (!fake && raw->detail >= 0 && raw->detail < static_cast<int>(held_.size())) {
            held_[raw->detail] = cookie->evtype == XI_RawKeyPress;
        }
        XFreeEventData(display, cookie);
    }
}

bool XTestEventTap::held_by_server(uint16_t key_code) const {
    auto keycode = x11::keycode_at_position(key_code);
    return keycode && held_[*keycode];
}

void XTestEventTap::hold_modifiers(EventFlags flags) {
    for (const ModifierKeys& modifier : kModifiers) {
        auto keycode = x11::keycode_at_position(modifier.left);
        if (!keycode) {
            continue;
        }
        const bool wanted = (flags & modifier.flag) != 0;
        if (wanted && !modifier_keys_[*keycode] && !held_by_server(modifier.left) &&
            !held_by_server(modifier.right)) {
            key(*keycode, true);
            modifier_keys_[*keycode] = true;
        } else if (!wanted && modifier_keys_[*keycode]) {
            key(*keycode, false);
            modifier_keys_[*keycode] = false;
        }
    }
}

void XTestEventTap::post(const Event& event) {
    if (!xtest_) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (!connection_) {
        return;
    }
    hold_modifiers(event.flags());
    deliver(event);
    if (pressed_keys_.none()) {
        hold_modifiers(0);
    }
    // An event that follows the last flush closely waits for the next one, which the thread
    // makes at most a flush interval after the last: a flood costs one flush per interval,
    // not one per event.
    const auto now = Clock::now();
    if (!reader_.joinable() || now >= last_flush_ + kFlushInterval) {
        flush(now);
    } else if (!unflushed_) {
        unflushed_ = true;
        wake_.signal();
    }
    close_if_lost();
}

void XTestEventTap::flush(Clock::time_point now) {
    Display* display = connection_->get();
    XFlush(display);
    last_flush_ = now;
    unflushed_ = false;
    // A flush also reads what the server has sent into Xlib's queue, where the thread's wait
    // on the socket does not see it: it is taken here (most flushes find nothing).
    if (!connection_->lost() && QLength(display) > 0) {
        read_pending();
    }
}

void XTestEventTap::deliver(const Event& event) {
    switch (event.type()) {
        case EventType::mouse_moved:
        case EventType::left_mouse_dragged:
        case EventType::right_mouse_dragged:
        case EventType::other_mouse_dragged:
            move_pointer(event.location());
            break;
        case EventType::left_mouse_down:
        case EventType::left_mouse_up:
            move_pointer(event.location());
            click(kLeft, event.type() == EventType::left_mouse_down);
            break;
        case EventType::right_mouse_down:
        case EventType::right_mouse_up:
            move_pointer(event.location());
            click(kRight, event.type() == EventType::right_mouse_down);
            break;
        case EventType::other_mouse_down:
        case EventType::other_mouse_up:
            move_pointer(event.location());
            click(button_of(event.button()), event.type() == EventType::other_mouse_down);
            break;
        case EventType::scroll_wheel:
            for (int64_t i = 0; i < std::abs(int64_t{event.wheel1()}); ++i) {
                unsigned button = event.wheel1() > 0 ? kWheelUp : kWheelDown;
                click(button, true);
                click(button, false);
            }
            break;
        case EventType::key_down:
        case EventType::key_up:
            if (auto keycode = x11::keycode_at_position(event.key_code())) {
                const bool press = event.type() == EventType::key_down;
                key(*keycode, press);
                pressed_keys_[*keycode] = press;
            }
            break;
        case EventType::null:
        case EventType::flags_changed:
            break;  // the modifiers, held for its flags before, are all it changes
    }
}

void XTestEventTap::move_pointer(Point location) {
    Display* display = connection_->get();
    XTestFakeMotionEvent(display, DefaultScreen(display), to_pixel(location.x, width_),
                         to_pixel(location.y, height_), CurrentTime);
}

void XTestEventTap::click(unsigned button, bool press) {
    XTestFakeButtonEvent(connection_->get(), button, press ? True : False, CurrentTime);
}

void XTestEventTap::key(uint8_t keycode, bool press) {
    XTestFakeKeyEvent(connection_->get(), keycode, press ? True : False, CurrentTime);
}

}  // namespace os::cg
