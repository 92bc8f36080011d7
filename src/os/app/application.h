#pragma once

// The process's application object: its activation policy and the event loop of the main
// thread.
//
// The loop waits for events (from the X connections of the components registered as event
// sources, and application-defined events), and while it waits it fires the timers that are
// due and runs the main queue's tasks (os/dispatch/dispatch.h). Timers and tasks are not events:
// after `stop` the loop returns once the next event has been handled, so whoever stops it from a
// timer or a task posts an application-defined event to make it return at once.
//
// A modal window (os/app/alert.h) runs a nested loop of its own on the main thread. That loop
// handles the window's events alone; it also fires timers and runs the main queue, so
// background work and a stop timer go on while a dialog is open.
//
// Everything here is for the main thread only, except `post_application_defined_event` and
// `running`, which any thread may call.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace os::app {

enum class ActivationPolicy {
    regular = 0,
    accessory = 1,  // no Dock icon, no application menu: the status item is the interface
    prohibited = 2,
};

// What `Application::run_modal` returns besides a window's own answer.
inline constexpr int modal_response_abort = -1001;
// An alert's answer: the first button added, the second, ...
inline constexpr int alert_first_button_return = 1000;
inline constexpr int alert_second_button_return = 1001;

using Clock = std::chrono::steady_clock;

class Application;

// A timer of the main thread's loop; it fires only while a loop (or a modal loop) runs there.
class Timer {
  public:
    using Handler = std::function<void(Timer&)>;

    // No further firings; the handler is released after its current call has returned.
    void invalidate();
    bool valid() const { return valid_; }

  private:
    friend class Application;
    Timer(Clock::duration interval, bool repeats, Handler handler);

    Clock::duration interval_;
    bool repeats_;
    Handler handler_;
    Clock::time_point next_fire_;
    bool valid_ = true;
    bool firing_ = false;
};

// Something whose events the loop waits for: in practice one component's X connection, used
// on the main thread only.
class EventSource {
  public:
    virtual ~EventSource() = default;
    // A descriptor that becomes readable when events arrive.
    virtual int fd() const = 0;
    // Handles every event that has arrived, without blocking; returns how many it handled.
    // Events already read into a client-side queue count as arrived.
    virtual int dispatch_events() = 0;
};

// A window that runs modally; its events are the only ones handled while it runs.
class ModalWindow : public EventSource {
  public:
    // The answer once the person has given one.
    virtual bool answered() const = 0;
    virtual int answer() const = 0;
};

class Application {
  public:
    // The process's one application object.
    static Application& shared();

    void set_activation_policy(ActivationPolicy policy) { policy_ = policy; }
    ActivationPolicy activation_policy() const { return policy_; }

    // Runs the event loop on the calling (main) thread until it is stopped. The main queue is
    // served from the start of the loop until it is stopped.
    void run();
    // Ends the running loop once the next event has been handled. From here on the main queue
    // is no longer served (pending tasks are dropped and synchronous callers released), and a
    // modal window that would still be started is not shown.
    void stop();
    // True while `run` runs (any thread may ask).
    bool running() const { return running_.load(); }
    // True from `stop` until `run` has returned.
    bool stop_requested() const { return stop_requested_; }
    // Queues an event that wakes the loop; any thread may post one.
    void post_application_defined_event();

    // A timer on the main thread's loop; `repeats` false fires once. The timer lives until it
    // is invalidated (a one-shot timer invalidates itself after firing).
    std::shared_ptr<Timer> schedule_timer(Clock::duration interval, bool repeats,
                                          Timer::Handler handler);

    // The source must stay alive until it is removed. Removing one during dispatch is safe.
    void add_event_source(EventSource& source);
    void remove_event_source(EventSource& source);

    // Runs `window` modally until it has an answer, and returns it; returns
    // `modal_response_abort` when `abort_modal` ended it, or at once when the loop was stopped.
    int run_modal(ModalWindow& window);
    // Ends every modal window that is running; each `run_modal` returns `modal_response_abort`.
    void abort_modal();

  private:
    Application();
    ~Application();

    // Waits until at least one event was handled or `done` becomes true; meanwhile fires timers
    // and serves the main queue. With a modal window, only its events are waited for.
    void wait_for_events(EventSource* modal, const std::function<bool()>& done);
    int handle_application_events();
    void fire_due_timers();
    Clock::time_point next_timer_due() const;

    ActivationPolicy policy_ = ActivationPolicy::regular;
    std::atomic<bool> running_{false};
    bool stop_requested_ = false;
    int event_fd_;
    std::vector<std::shared_ptr<Timer>> timers_;
    std::vector<EventSource*> sources_;
    struct ModalSession;
    std::vector<ModalSession*> modal_sessions_;
};

}  // namespace os::app
