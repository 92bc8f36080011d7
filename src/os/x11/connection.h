#pragma once

// One X display connection, owned by one component and used from one thread at a time.
//
// Xlib's defaults end the process on a protocol error and on a lost server. Connections made
// here never do: a lost server marks the connection as lost (see `lost`) and the owner reports
// it; protocol errors are recorded by an `ErrorTrap` on the calling thread, or logged once
// at debug level when no trap is active.

#include <atomic>
#include <memory>
#include <string>

struct _XDisplay;  // Xlib's Display, kept out of this header so Xlib's macros stay local

namespace os::x11 {

// Makes Xlib thread-safe; must run before any other Xlib call of the process. Idempotent.
void init_threads();

class Connection {
  public:
    // Opens the display named by `name`, or by $DISPLAY when empty; none when it cannot be
    // opened (no display set, server not running).
    static std::unique_ptr<Connection> open(const std::string& name = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    _XDisplay* get() const { return display_; }
    // True once the server connection broke; every later request on it is a no-op.
    bool lost() const { return lost_.load(); }
    // The connection's socket, for poll().
    int fd() const;
    // Finds out whether the server has gone: the socket of a server that has gone is hung up,
    // and a round trip on it then makes Xlib notice. Nothing is sent to a server that is still
    // there. True when lost.
    //
    // Xlib leaves its lock of a lost connection with the thread that noticed the loss: closing
    // the connection on any other thread, or noticing the loss only inside XCloseDisplay, waits
    // for that lock for good. So a lost connection is closed on the thread that noticed it.
    bool check_lost();

  private:
    explicit Connection(_XDisplay* display);
    static void on_io_error_exit(_XDisplay* display, void* self);

    _XDisplay* display_;
    std::atomic<bool> lost_{false};
};

// Records the protocol errors raised by requests made on this thread while it exists.
// `failed` waits for the server to answer every request made so far, so it reports errors of
// requests made since the trap was set up.
class ErrorTrap {
  public:
    explicit ErrorTrap(_XDisplay* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    bool failed();
    // The first error's code (an X error code such as BadWindow), 0 when none.
    int error_code();

    // Called by the process-wide handler for an error on this thread.
    void record(int code);

  private:
    _XDisplay* display_;
    ErrorTrap* previous_;
    int error_code_ = 0;
};

}  // namespace os::x11
