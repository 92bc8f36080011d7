#pragma once

// A connection to the sound server that the environment names ($PULSE_SERVER, else the
// user's runtime folder, then the system-wide places libpulse knows), over a threaded main
// loop of its own. No server is ever started for it.
//
// Threads: one owner thread makes, connects and destroys the connection. The state handler,
// and every callback registered on `context()`, run on the loop's thread with the loop locked;
// other threads take `Lock` before they touch the context. Destruction stops and joins the
// loop's thread, so it must not happen on that thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct pa_context;
struct pa_server_info;
struct pa_threaded_mainloop;

namespace os::pulse {

class Connection {
  public:
    enum class State { connecting, ready, failed };
    // Told once when the connection is ready and once when it fails or is lost, with the
    // server's reason; nothing follows a failure.
    using StateHandler = std::function<void(State state, const std::string& reason)>;

    explicit Connection(const std::string& client_name);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts connecting and returns at once; false with the reason when that cannot begin.
    bool connect(StateHandler handler, std::string* error);
    // Waits until the connection is ready; false with the reason when it failed or was not
    // ready in time. Not on the loop's thread.
    bool wait_ready(std::chrono::nanoseconds timeout, std::string* error);
    // The name of the server's default sink, empty when it has none, or nothing (with the
    // reason) when the server did not answer in time. Only on a ready connection, not on the
    // loop's thread.
    std::optional<std::string> default_sink_name(std::chrono::nanoseconds timeout,
                                                 std::string* error);
    // Stops the loop's thread (joined): no callback runs once it returns, and what was made on
    // the context can be released before the context goes with the connection. Not on the
    // loop's thread.
    void close();

    pa_context* context() const { return context_.get(); }
    // The server's text for the context's last error.
    std::string last_error() const;

    // Holds the loop's lock for the scope (not on the loop's thread, where it is held).
    class Lock {
      public:
        explicit Lock(const Connection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* loop_;
    };

  private:
    struct LoopDeleter {
        void operator()(pa_threaded_mainloop* loop) const;
    };
    struct ContextDeleter {
        void operator()(pa_context* context) const;
    };

    static void on_state(pa_context* context, void* self);
    static void on_server_info(pa_context* context, const pa_server_info* info, void* self);
    void report(State state, const std::string& reason);

    std::unique_ptr<pa_threaded_mainloop, LoopDeleter> loop_;
    std::unique_ptr<pa_context, ContextDeleter> context_;
    bool started_ = false;
    StateHandler handler_;
    std::mutex mutex_;  // guards the three below
    std::condition_variable changed_;
    State state_ = State::connecting;
    std::string reason_;
    std::optional<std::string> default_sink_;  // the last server-information answer
};

}  // namespace os::pulse
