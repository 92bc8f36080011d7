/*
 * Test helpers for clipboard tests on an X display. XclipCopy runs an xclip process that offers
 * the given content as a clipboard target until the object is destroyed, and xclip_paste reads the
 * clipboard back through xclip. probe_utf8 asks the current owner for UTF8_STRING from a window of
 * its own and follows an INCR transfer chunk by chunk. SwitchingOwner owns the clipboard from one
 * window on a background thread; on the first text request it answers with the first text, hands
 * ownership to a second window and then pauses. The memory helpers read and reset this process's
 * figures in /proc.
 */
#include "unit/control/selection_client_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/child_args.h"
#include "support/desktop.h"

namespace test {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for an event of that type on the window; false at the deadline.
bool wait_event(Display* d, Window w, int type, XEvent& event, Clock::time_point deadline) {
    // XCheckTypedWindowEvent never blocks; between checks, poll waits for data on the connection
    // or until the deadline.
    while (!XCheckTypedWindowEvent(d, w, type, &event)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        // The +1 covers the part of a millisecond lost when the remainder is truncated.
        poll(&p, 1, static_cast<int>(left.count()) + 1);
    }
    return true;
}

// Reads and deletes the property; false when it does not exist.
bool take(Display* d, Window w, Atom property, Atom& type, std::string& bytes) {
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Deletes the property as it reads it (True), which in an INCR transfer tells the owner to
    // send the next chunk; the length 1 << 24 is counted in 32-bit units.
    if (XGetWindowProperty(d, w, property, 0, 1 << 24, True, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success ||
        type == None) {
        return false;
    }
    // Only format-8 data is kept as bytes; any other format gives an empty string but still counts
    // as present.
    bytes.assign(reinterpret_cast<char*>(data), format == 8 ? count : 0);
    XFree(data);
    return true;
}

}  // namespace

XclipCopy::XclipCopy(const std::string& display, const std::string& content,
                     const std::string& target) {
    // xclip reads the content from a file in its own temporary directory.
    auto file = dir_.path() / "content";
    write_file(file, content);
    // -quiet keeps xclip in the foreground serving the selection, so pid_ is the process that owns
    // it.
    std::vector<std::string> args = {"xclip", "-selection", "clipboard", "-quiet",
                                     "-t",    target,       "-i",        file.string()};
    auto env = environment_with_display(display);
    auto argp = pointers(args);
    auto envp = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin, stdout and stderr all go to /dev/null.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // spawnp searches PATH; on failure pid_ is -1, so the destructor kills nothing.
    if (posix_spawnp(&pid_, "xclip", &actions, nullptr, argp.data(), envp.data()) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
}

XclipCopy::~XclipCopy() {
    if (pid_ > 0) {
        // SIGTERM ends the ownership; waitpid then reaps the child and is retried when a signal
        // interrupts it.
        kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string xclip_paste(const std::string& display, const std::string& target) {
    // timeout bounds a paste whose owner never answers; only stdout is returned.
    return run_program({"timeout", "10", "xclip", "-selection", "clipboard", "-o", "-t", target},
                       display)
        .out;
}

ProbedText probe_utf8(const std::string& display) {
    // A default result has answered false, as when the display cannot be opened or no answer
    // comes.
    ProbedText result;
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) {
        return result;
    }
    XSetWindowAttributes attributes{};
    // PropertyChangeMask is needed for the PropertyNotify events of an INCR transfer.
    attributes.event_mask = PropertyChangeMask;
    Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, CopyFromParent, InputOnly,
                             CopyFromParent, CWEventMask, &attributes);
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom incr = XInternAtom(d, "INCR", False);
    Atom property = XInternAtom(d, "PROBE", False);
    XConvertSelection(d, clipboard, utf8, property, w, CurrentTime);
    // A single 10 s deadline covers the first answer and every chunk after it.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    XEvent event;
    Atom type = None;
    // A property of None is the owner's refusal, which leaves answered false.
    if (wait_event(d, w, SelectionNotify, event, deadline) && event.xselection.property != None &&
        take(d, w, property, type, result.bytes)) {
        result.answered = true;
        result.incremental = type == incr;
    }
    // For INCR the first property held only a size, so the bytes are gathered again from the
    // chunks; answered turns true only at the final, empty chunk.
    if (result.incremental) {
        result.bytes.clear();
        result.answered = false;
        std::string part;
        while (wait_event(d, w, PropertyNotify, event, deadline)) {
            // Skips the deletions that take itself causes, as well as notifications for properties
            // that have already gone.
            if (event.xproperty.state != PropertyNewValue || !take(d, w, property, type, part)) {
                continue;
            }
            if (part.empty()) {
                result.answered = true;
                break;
            }
            result.bytes += part;
        }
    }
    XCloseDisplay(d);
    return result;
}

size_t memory_figure(const std::string& name) {
    // Reads a line like "Name:   2048 kB" and returns bytes, here 2048 * 1024 = 2097152; 0 when
    // the name is absent.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind at position 0 tests for the prefix; the colon stops a name from matching a longer
        // name that starts with it.
        if (line.rfind(name + ":", 0) == 0) {
            std::istringstream fields(line.substr(name.size() + 1));
            size_t kib = 0;
            fields >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

void reset_peak_memory() {
    // Writing 5 to clear_refs resets the peak resident size that the kernel reports for this
    // process.
    std::ofstream("/proc/self/clear_refs") << "5";
}

size_t growth(size_t before, size_t after) {
    // Never negative: before 10 and after 4 give 0.
    return after > before ? after - before : 0;
}

std::string accented_text(size_t characters) {
    std::string text;
    // Each character is two bytes, so n characters give 2n bytes.
    text.reserve(characters * 2);
    for (size_t i = 0; i < characters; ++i) {
        text += "\xc3\xa9";
    }
    return text;
}

// Shared by the constructor, the serving thread and the destructor. After construction only the
// serving thread uses switched; stop is atomic because the destructor sets it while serve reads
// it.
struct SwitchingOwner::State {
    Display* display = nullptr;
    Window first_window = 0;
    Window second_window = 0;
    Atom clipboard = 0;
    Atom targets = 0;
    Atom utf8 = 0;
    std::string first;
    std::string second;
    int delay_ms = 0;
    bool switched = false;
    std::atomic<bool> stop{false};
};

SwitchingOwner::SwitchingOwner(const std::string& display, std::string first, std::string second,
                               int delay_ms)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.display = XOpenDisplay(display.c_str());
    Display* d = s.display;
    s.first_window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    s.second_window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    s.clipboard = XInternAtom(d, "CLIPBOARD", False);
    s.targets = XInternAtom(d, "TARGETS", False);
    s.utf8 = XInternAtom(d, "UTF8_STRING", False);
    s.first = std::move(first);
    s.second = std::move(second);
    s.delay_ms = delay_ms;
    // XSync makes the ownership take effect on the server before the serving thread starts.
    XSetSelectionOwner(d, s.clipboard, s.first_window, CurrentTime);
    XSync(d, False);
    thread_ = std::thread([this] { serve(); });
}

SwitchingOwner::~SwitchingOwner() {
    state_->stop = true;
    // The thread is joined before the connection it uses is closed; serve checks stop after each
    // poll of at most 50 ms.
    thread_.join();
    XCloseDisplay(state_->display);
}

bool SwitchingOwner::wait_owning() {
    // Uses a second connection, since the first belongs to the serving thread.
    Display* probe = XOpenDisplay(DisplayString(state_->display));
    if (probe == nullptr) {
        return false;
    }
    Atom clipboard = XInternAtom(probe, "CLIPBOARD", False);
    bool owning = wait_until(std::chrono::seconds(10), [&] {
        return XGetSelectionOwner(probe, clipboard) == state_->first_window;
    });
    XCloseDisplay(probe);
    return owning;
}

void SwitchingOwner::serve() {
    State& s = *state_;
    Display* d = s.display;
    while (!s.stop) {
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            // Events other than selection requests, including the SelectionClear the first window
            // gets when ownership moves, are dropped.
            if (event.type != SelectionRequest) {
                continue;
            }
            const XSelectionRequestEvent& r = event.xselectionrequest;
            XSelectionEvent reply{};
            reply.type = SelectionNotify;
            reply.requestor = r.requestor;
            reply.selection = r.selection;
            reply.target = r.target;
            reply.time = r.time;
            reply.property = r.property;
            // TARGETS is answered with a list of two atoms in format 32.
            if (r.target == s.targets) {
                Atom offered[] = {s.targets, s.utf8};
                XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(offered), 2);
            } else if (r.target == s.utf8) {
                // The window a request was addressed to is not checked: the text depends only on
                // whether the switch has happened yet.
                const std::string& text = s.switched ? s.second : s.first;
                XChangeProperty(d, r.requestor, r.property, s.utf8, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
                // After the first text answer, ownership moves to the second window and the reply
                // waits delay_ms, so the new owner is in place before the SelectionNotify for the
                // first text goes out.
                if (!s.switched) {
                    s.switched = true;
                    XSetSelectionOwner(d, s.clipboard, s.second_window, CurrentTime);
                    XSync(d, False);
                    std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
                }
            } else {
                // Any other target is refused with property None.
                reply.property = None;
            }
            XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
            // Flushes so the reply goes out before the next poll.
            XFlush(d);
        }
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        // Waits up to 50 ms for more events, which bounds how long stop goes unnoticed.
        poll(&p, 1, 50);
    }
}

}  // namespace test
