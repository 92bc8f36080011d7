/*
 * Acts on a test's X display the way a person would. It walks the window tree for viewable windows
 * with their names and screen positions, and polls through wait_until until a window appears,
 * disappears or takes the focus. Clicks, keys and screenshots run xdotool and import as child
 * processes through run_program, and import's PPM output is parsed into an Image. Each lookup
 * opens its own connection by display name, so the calls need no order and share no state.
 */
#include "support/desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "os/x11/connection.h"
#include "support/child_args.h"
#include "support/temp_dir.h"

extern char** environ;

namespace test {

namespace {

using namespace std::chrono_literals;

// Prefers the UTF-8 _NET_WM_NAME property, reading at most 4096 32-bit units, and falls back to
// WM_NAME through XFetchName; an unnamed window gives an empty string.
std::string window_name(Display* display, Window window) {
    Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(display, window, net_wm_name, 0, 4096, False, utf8, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
        // For 8-bit UTF8_STRING data, count is the number of bytes, so exactly that many are
        // copied.
        name.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return name;
    }
    char* plain = nullptr;
    if (XFetchName(display, window, &plain) && plain != nullptr) {
        name = plain;
        XFree(plain);
    }
    return name;
}

// Depth-first walk below window. A child is reported only when it is IsViewable and every ancestor
// on the walk was too. The walk still descends into unviewable children, passing false so that
// none of their descendants are reported.
void collect(Display* display, Window window, bool parent_viewable, std::vector<WindowInfo>& out) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) {
        return;
    }
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        // A child that vanished after XQueryTree fails here and is skipped together with its
        // subtree.
        if (!XGetWindowAttributes(display, children[i], &attributes)) {
            continue;
        }
        bool viewable = parent_viewable && attributes.map_state == IsViewable;
        if (viewable) {
            WindowInfo info;
            info.id = children[i];
            info.name = window_name(display, children[i]);
            Window ignored = 0;
            // Gives the top-left corner relative to the root, which mousemove needs; attributes.x
            // and y are relative to the parent.
            XTranslateCoordinates(display, children[i], root, 0, 0, &info.x, &info.y, &ignored);
            info.width = attributes.width;
            info.height = attributes.height;
            out.push_back(info);
        }
        collect(display, children[i], viewable, out);
    }
    if (children != nullptr) {
        XFree(children);
    }
}

}  // namespace

// done runs at least once, and a condition already true returns true even with a zero timeout. The
// deadline is only checked after a failed check, so there is no final check after it passes.
bool wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Standard output goes to a file in a temporary directory, standard input comes from /dev/null,
// and standard error is inherited. The call blocks until the child exits and then reads the file.
// A failed spawn leaves status at -1 and out empty.
RunResult run_program(const std::vector<std::string>& argv, const std::string& display) {
    TempDir dir;
    std::string out_path = (dir.path() / "out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> env = environment_with_display(display);
    std::vector<char*> envp = pointers(env);
    // posix_spawnp takes non-const char pointers, so argv is copied into strings that those
    // pointers can point into.
    std::vector<std::string> args = argv;
    std::vector<char*> argp = pointers(args);

    RunResult result;
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return result;
    }
    int status = 0;
    // Retried on EINTR, so that a signal cannot leave the child unreaped with status unset.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal reports -1, the same as one that never started.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(out_path);
    return result;
}

// An unreachable display gives an empty list. The server grab keeps other clients from changing
// windows during the walk, so the list describes one moment.
std::vector<WindowInfo> viewable_windows(const std::string& display_name) {
    std::vector<WindowInfo> out;
    auto connection = os::x11::Connection::open(display_name);
    if (connection == nullptr) {
        return out;
    }
    Display* display = connection->get();
    // Windows may vanish while they are looked at: their errors are trapped and ignored.
    os::x11::ErrorTrap trap(display);
    XGrabServer(display);
    collect(display, DefaultRootWindow(display), true, out);
    XUngrabServer(display);
    return out;
}

std::optional<WindowInfo> wait_for_window(const std::string& display, const std::string& name,
                                          std::chrono::milliseconds timeout) {
    std::optional<WindowInfo> found;
    // Each poll opens a fresh connection and walks the whole tree. The first window whose name
    // matches exactly wins, and found stays empty if the time-out passes.
    wait_until(timeout, [&] {
        for (const auto& window : viewable_windows(display)) {
            if (window.name == name) {
                found = window;
                return true;
            }
        }
        return false;
    });
    return found;
}

bool wait_until_gone(const std::string& display, const std::string& name,
                     std::chrono::milliseconds timeout) {
    return wait_until(timeout, [&] {
        for (const auto& window : viewable_windows(display)) {
            if (window.name == name) {
                return false;
            }
        }
        return true;
    });
}

bool wait_for_focus(const std::string& display_name, unsigned long window,
                    std::chrono::milliseconds timeout) {
    auto connection = os::x11::Connection::open(display_name);
    if (connection == nullptr) {
        return false;
    }
    // The connection is opened once and the focus is polled on it. The comparison is by X id, so
    // focus on a child of the window does not count.
    return wait_until(timeout, [&] {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(connection->get(), &focus, &revert);
        return focus == window;
    });
}

void click(const std::string& display, const WindowInfo& window) {
    move_pointer_to(display, window);
    run_program({"xdotool", "click", "1"}, display);
}

void move_pointer_to(const std::string& display, const WindowInfo& window) {
    // Targets the centre in screen coordinates: a 200×80 window at (100, 50) gives mousemove 200
    // 90. xdotool's exit status is ignored.
    run_program({"xdotool", "mousemove", std::to_string(window.x + window.width / 2),
                 std::to_string(window.y + window.height / 2)},
                display);
}

void press_key(const std::string& display, const std::string& key) {
    run_program({"xdotool", "key", key}, display);
}

std::optional<Image> screenshot(const std::string& display) {
    TempDir dir;
    std::string path = (dir.path() / "screen.ppm").string();
    // -depth 8 makes the maximum value 255, which the parser below requires.
    if (run_program({"import", "-window", "root", "-depth", "8", path}, display).status != 0) {
        return std::nullopt;
    }
    std::string data = read_file(path);
    // Binary PPM: "P6", width, height, maximum value, one whitespace, then the pixels.
    size_t pos = 0;
    // Skips white space and '#' comments up to the end of their line, then returns the next run of
    // non-space characters, or an empty string at the end of the data.
    auto next_token = [&]() -> std::string {
        while (pos < data.size()) {
            if (data[pos] == '#') {
                while (pos < data.size() && data[pos] != '\n') {
                    ++pos;
                }
            } else if (std::isspace(static_cast<unsigned char>(data[pos]))) {
                ++pos;
            } else {
                break;
            }
        }
        size_t start = pos;
        while (pos < data.size() && !std::isspace(static_cast<unsigned char>(data[pos]))) {
            ++pos;
        }
        return data.substr(start, pos - start);
    };
    if (next_token() != "P6") {
        return std::nullopt;
    }
    Image image;
    // A non-numeric width or height makes std::stoi throw instead of returning nullopt.
    image.width = std::stoi(next_token());
    image.height = std::stoi(next_token());
    if (next_token() != "255") {
        return std::nullopt;
    }
    // Steps over the single white-space byte before the pixels. Pixel bytes may themselves look
    // like white space, so next_token must not be used after this point.
    ++pos;
    // Three bytes per pixel: a 1024×768 screen needs 2359296 bytes after the header, and a shorter
    // file is rejected.
    size_t size = static_cast<size_t>(image.width) * image.height * 3;
    if (data.size() < pos + size) {
        return std::nullopt;
    }
    image.rgb.assign(data.begin() + static_cast<long>(pos),
                     data.begin() + static_cast<long>(pos + size));
    return image;
}

std::optional<Image> screenshot_until(const std::string& display,
                                      const std::function<bool(const Image&)>& shows,
                                      std::chrono::milliseconds timeout) {
    std::optional<Image> image;
    // A failed screenshot leaves image empty and polling goes on; on time-out the last attempt is
    // returned, possibly nullopt.
    wait_until(timeout, [&] {
        image = screenshot(display);
        return image && shows(*image);
    });
    return image;
}

}  // namespace test
