// x_input_watcher: a test X client with one window over the whole screen, holding the keyboard
// focus, that reports the pointer and key events the window receives.
//
//   x_input_watcher [--display :N]
//
// Prints "ready" once the window is mapped and focused, then one line per event:
//   motion X Y STATE | button_press BUTTON X Y STATE | button_release BUTTON X Y STATE |
//   key_press KEYCODE STATE | key_release KEYCODE STATE
// (positions on the screen, STATE the modifier and button mask before the event, in decimal).
// Commands on standard input: "keys" prints "keys" followed by the keycodes the server holds
// down; "pointer" prints "pointer MASK", the pointer's button and modifier mask now; "focus"
// gives the window the keyboard focus again and prints "focused" once it has it; "quit" (or
// the end of standard input) ends it.

#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

void wait_for(Display* display, int type) {
    XEvent event;
    do {
        XNextEvent(display, &event);
    } while (event.type != type);
}

void report(const XEvent& event) {
    switch (event.type) {
        case MotionNotify:
            std::printf("motion %d %d %u\n", event.xmotion.x_root, event.xmotion.y_root,
                        event.xmotion.state);
            break;
        case ButtonPress:
        case ButtonRelease:
            std::printf("%s %u %d %d %u\n",
                        event.type == ButtonPress ? "button_press" : "button_release",
                        event.xbutton.button, event.xbutton.x_root, event.xbutton.y_root,
                        event.xbutton.state);
            break;
        case KeyPress:
        case KeyRelease:
            std::printf("%s %u %u\n", event.type == KeyPress ? "key_press" : "key_release",
                        event.xkey.keycode, event.xkey.state);
            break;
        default:
            return;
    }
    std::fflush(stdout);
}

void report_held_keys(Display* display) {
    char keys[32] = {};
    XQueryKeymap(display, keys);
    std::printf("keys");
    for (int code = 0; code < 256; ++code) {
        if ((keys[code / 8] >> (code % 8)) & 1) {
            std::printf(" %d", code);
        }
    }
    std::printf("\n");
    std::fflush(stdout);
}

void report_pointer(Display* display) {
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &x, &y,
                  &mask);
    std::printf("pointer %u\n", mask);
    std::fflush(stdout);
}

// The events up to the focus are reported first; a FocusIn already had is taken as well.
void take_focus(Display* display, Window window) {
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        report(event);
    }
    std::printf(focus == window ? "focused\n" : "not_focused\n");
    std::fflush(stdout);
}

// Runs the commands that have arrived; false once standard input has ended or said "quit".
bool run_commands(Display* display, Window window, std::string& pending) {
    char buffer[256];
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
        return false;
    }
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
        std::string command = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (command == "quit") {
            return false;
        }
        if (command == "keys") {
            report_held_keys(display);
        } else if (command == "pointer") {
            report_pointer(display);
        } else if (command == "focus") {
            take_focus(display, window);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* name = nullptr;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--display") {
            name = argv[i + 1];
        }
    }
    Display* display = XOpenDisplay(name);
    if (display == nullptr) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    int screen = DefaultScreen(display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask | StructureNotifyMask | FocusChangeMask;
    Window window =
        XCreateWindow(display, RootWindow(display, screen), 0, 0,
                      static_cast<unsigned>(DisplayWidth(display, screen)),
                      static_cast<unsigned>(DisplayHeight(display, screen)), 0, CopyFromParent,
                      InputOnly, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display, window);
    wait_for(display, MapNotify);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    wait_for(display, FocusIn);
    std::printf("ready\n");
    std::fflush(stdout);

    std::string pending;
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    while (true) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            report(event);
        }
        if (poll(fds, 2, -1) < 0) {
            break;
        }
        if ((fds[1].revents & (POLLIN | POLLHUP)) && !run_commands(display, window, pending)) {
            break;
        }
        if (fds[0].revents & (POLLERR | POLLHUP)) {
            break;
        }
    }
    XCloseDisplay(display);
    return 0;
}
