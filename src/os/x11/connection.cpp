#include "os/x11/connection.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <spdlog/spdlog.h>

#include <mutex>

#if defined(__SANITIZE_THREAD__)
// libX11 1.8 releases the display lock once more on the way out of a request during which the
// server went away (its I/O error path has already released it). A connection is used by one
// thread at a time, so nothing else can hold that lock, but ThreadSanitizer reports the second
// release. Every connection is opened here, so this is linked wherever one is used.
//
// GLib, and GStreamer with its WebRTC elements (the peer-to-peer adapter's), are not built for
// ThreadSanitizer and hand data between their threads under their own futex-based locks, which
// it cannot see: the libc calls those libraries make themselves (frees, copies, descriptor
// use) are left out of its checks. Our own code that they call back stays checked. (The
// sanitizer reads one such function per program: further entries belong in this one; every
// program with the adapter has an X connection too, the agent and the test programs.)
extern "C" const char* __tsan_default_suppressions() {
    return "mutex:libX11.so.6\n"
           "mutex:libXext.so.6\n"
           "mutex:libXfixes.so.3\n"
           "mutex:libXdamage.so.1\n"
           "mutex:libXi.so.6\n"
           "mutex:libXrandr.so.2\n"
           "mutex:libXtst.so.6\n"
           "called_from_lib:libglib-2.0.so\n"
           "called_from_lib:libgobject-2.0.so\n"
           "called_from_lib:libgio-2.0.so\n"
           "called_from_lib:libgstreamer-1.0.so\n"
           "called_from_lib:libgstbase-1.0.so\n"
           "called_from_lib:libgstsdp-1.0.so\n"
           "called_from_lib:libgstwebrtc-1.0.so\n"
           "called_from_lib:libgstwebrtcnice-1.0.so\n"
           "called_from_lib:libnice.so\n"
           "called_from_lib:libgnutls.so\n"
           "called_from_lib:libgstrtp-1.0.so\n"
           "called_from_lib:libgstsctp-1.0.so\n"
           "called_from_lib:/libgstwebrtc.so\n"
           "called_from_lib:/libgstnice.so\n"
           "called_from_lib:/libgstdtls.so\n"
           "called_from_lib:/libgstsrtp.so\n"
           "called_from_lib:/libgstsctp.so\n"
           "called_from_lib:/libgstrtpmanager.so\n"
           "called_from_lib:/libgstcoreelements.so\n"
           // The DTLS element's OpenSSL state moves between GStreamer's threads the same way.
           // (This also leaves out OpenSSL's own copies for the relay's TLS and the session
           // encryption; our code around those calls stays checked.)
           "called_from_lib:libcrypto.so.3\n"
           "called_from_lib:libssl.so.3\n"
           // libnice's UPnP helper releases a lock it took on another of its threads.
           "mutex:libgssdp-1.6.so\n"
           // GLib's own worker threads end unjoined by design.
           "thread:libglib-2.0.so\n";
}
#endif

namespace os::x11 {

namespace {

thread_local ErrorTrap* t_trap = nullptr;

int on_protocol_error(Display*, XErrorEvent* event) {
    if (t_trap != nullptr) {
        t_trap->record(event->error_code);
    } else {
        spdlog::debug("X protocol error {} (request {}.{})", static_cast<int>(event->error_code),
                      static_cast<int>(event->request_code), static_cast<int>(event->minor_code));
    }
    return 0;
}

// Xlib calls this first when a connection breaks; the per-connection exit handler that
// follows decides that the process goes on.
int on_io_error(Display*) {
    return 0;
}

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(on_protocol_error);
        XSetIOErrorHandler(on_io_error);
    });
}

}  // namespace

void init_threads() {
    static std::once_flag once;
    std::call_once(once, [] { XInitThreads(); });
}

std::unique_ptr<Connection> Connection::open(const std::string& name) {
    init_threads();
    install_handlers();
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (display == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(_XDisplay* display) : display_(display) {
    XSetIOErrorExitHandler(display_, &Connection::on_io_error_exit, this);
}

Connection::~Connection() {
    // Xlib frees a broken connection's memory the same way; no request reaches the server.
    XCloseDisplay(display_);
}

int Connection::fd() const {
    return ConnectionNumber(display_);
}

bool Connection::check_lost() {
    pollfd p{fd(), POLLIN, 0};
    bool hung_up = poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
    if (hung_up && !lost()) {
        // Found by a round trip: a loss that Xlib meets while it reads events leaves its lock
        // unbalanced (an unlock of an unlocked mutex).
        XSync(display_, False);
    }
    return lost();
}

void Connection::on_io_error_exit(_XDisplay*, void* self) {
    static_cast<Connection*>(self)->lost_ = true;
}

ErrorTrap::ErrorTrap(_XDisplay* display) : display_(display), previous_(t_trap) {
    install_handlers();
    XSync(display_, False);  // errors of earlier requests are not ours
    t_trap = this;
}

ErrorTrap::~ErrorTrap() {
    XSync(display_, False);
    t_trap = previous_;
}

bool ErrorTrap::failed() {
    return error_code() != 0;
}

int ErrorTrap::error_code() {
    XSync(display_, False);
    return error_code_;
}

void ErrorTrap::record(int code) {
    if (error_code_ == 0) {
        error_code_ = code;
    }
}

}  // namespace os::x11
