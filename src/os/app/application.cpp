/*
 * Runs the main thread's event loop. `run` and `run_modal` both call `wait_for_events`. Each pass
 * there fires the due timers, then dispatches either every registered source plus the eventfd of
 * application-defined events, or only the modal window. If nothing was handled, it blocks in ppoll
 * until the nearest timer is due. Timers are shared pointers in `timers_`, removed once invalid
 * and not firing. Each nested `run_modal` keeps a session on its stack, listed in
 * `modal_sessions_` so `abort_modal` can mark it.
 */
#include "os/app/application.h"

#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>

#include "os/dispatch/dispatch.h"

namespace os::app {

// There is one per `run_modal` call, on that call's stack; `abort_modal` sets the flag through the
// pointer kept in `modal_sessions_`.
struct Application::ModalSession {
    bool aborted = false;
};

Timer::Timer(Clock::duration interval, bool repeats, Handler handler)
    : interval_(interval),
      repeats_(repeats),
      handler_(std::move(handler)),
      next_fire_(Clock::now() + interval) {}

void Timer::invalidate() {
    valid_ = false;
    // A handler that invalidates its own timer keeps its captures until the call returns;
    // `fire_due_timers` clears it then.
    if (!firing_) {
        handler_ = nullptr;  // what the handler holds goes now, not when the timer object does
    }
}

Application& Application::shared() {
    static Application application;
    return application;
}

// Nonblocking, so `handle_application_events` returns at once when nothing was posted; the eventfd
// counter sums every write until a read resets it.
Application::Application() : event_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Application::~Application() {
    close(event_fd_);
}

void Application::run() {
    stop_requested_ = false;
    running_ = true;
    dispatch::MainQueueServer::begin_serving();
    while (!stop_requested_) {
        // `done` never holds here, so each call returns only after an event was handled or the
        // wait failed; the loop then rechecks `stop_requested_`.
        wait_for_events(nullptr, [] { return false; });
    }
    dispatch::MainQueueServer::end_serving();
    running_ = false;
    stop_requested_ = false;
}

void Application::stop() {
    if (!running_) {
        return;
    }
    stop_requested_ = true;
    // Serving ends now rather than when `run` returns; `run` calls `end_serving` again on its way
    // out.
    dispatch::MainQueueServer::end_serving();
}

void Application::post_application_defined_event() {
    uint64_t one = 1;
    // Each write adds one to the counter, so several posts before the loop reads are handled in a
    // single read with their total.
    [[maybe_unused]] ssize_t n = write(event_fd_, &one, sizeof one);
}

std::shared_ptr<Timer> Application::schedule_timer(Clock::duration interval, bool repeats,
                                                   Timer::Handler handler) {
    // The constructor is private with Application as friend, so `make_shared` cannot reach it.
    std::shared_ptr<Timer> timer(new Timer(interval, repeats, std::move(handler)));
    timers_.push_back(timer);
    return timer;
}

void Application::add_event_source(EventSource& source) {
    if (std::find(sources_.begin(), sources_.end(), &source) == sources_.end()) {
        sources_.push_back(&source);
    }
}

void Application::remove_event_source(EventSource& source) {
    sources_.erase(std::remove(sources_.begin(), sources_.end(), &source), sources_.end());
}

int Application::run_modal(ModalWindow& window) {
    if (stop_requested_) {
        return modal_response_abort;
    }
    ModalSession session;
    modal_sessions_.push_back(&session);
    // `wait_for_events` checks this before and after dispatch, so an answer or an abort from a
    // timer handler or the window's own events ends the nested loop.
    auto done = [&] { return session.aborted || window.answered(); };
    while (!done()) {
        wait_for_events(&window, done);
    }
    // Must leave the list before `session` goes out of scope, since `abort_modal` writes through
    // this pointer.
    modal_sessions_.erase(std::find(modal_sessions_.begin(), modal_sessions_.end(), &session));
    return session.aborted ? modal_response_abort : window.answer();
}

void Application::abort_modal() {
    // Every nested session is marked, not just the innermost, so all the modal loops on the stack
    // unwind with the abort response.
    for (ModalSession* session : modal_sessions_) {
        session->aborted = true;
    }
}

void Application::wait_for_events(EventSource* modal, const std::function<bool()>& done) {
    for (;;) {
        fire_due_timers();
        if (done()) {
            return;
        }
        int handled = 0;
        // In a modal loop other sources and application-defined events wait until it ends; their
        // descriptors are left out of the poll below as well.
        if (modal != nullptr) {
            handled += modal->dispatch_events();
        } else {
            // A copy, since a handler may add or remove sources while this pass runs.
            auto sources = sources_;
            for (EventSource* source : sources) {
                // a source handled earlier in this pass may have removed this one
                if (std::find(sources_.begin(), sources_.end(), source) != sources_.end()) {
                    handled += source->dispatch_events();
                }
            }
            handled += handle_application_events();
        }
        if (handled > 0 || done()) {
            return;
        }

        // Slot 0 is always the main queue's wake descriptor, which the check after ppoll relies
        // on.
        std::vector<pollfd> fds{{dispatch::MainQueueServer::wake_fd(), POLLIN, 0}};
        if (modal != nullptr) {
            fds.push_back({modal->fd(), POLLIN, 0});
        } else {
            fds.push_back({event_fd_, POLLIN, 0});
            for (EventSource* source : sources_) {
                fds.push_back({source->fd(), POLLIN, 0});
            }
        }
        timespec timeout{};
        timespec* timeout_ptr = nullptr;
        Clock::time_point due = next_timer_due();
        if (due != Clock::time_point::max()) {
            // An overdue timer gives a zero timeout, so ppoll only checks readiness. With 1.5 s
            // left, ns is 1'500'000'000, giving tv_sec 1 and tv_nsec 500'000'000.
            auto wait = std::max(Clock::duration::zero(), due - Clock::now());
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeout_ptr = &timeout;
        }
        // With no timer the null timeout blocks until a descriptor is ready or a signal
        // interrupts.
        int ready = ppoll(fds.data(), fds.size(), timeout_ptr, nullptr);
        if (ready < 0 && errno != EINTR) {
            spdlog::error("Event loop wait failed: errno {}", errno);
            return;
        }
        // Readable sources are dispatched by the next pass, not here. Main queue tasks run here
        // but count as no event, so the loop goes round again.
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            dispatch::MainQueueServer::run_pending();
        }
    }
}

int Application::handle_application_events() {
    uint64_t count = 0;
    // With nothing posted, the nonblocking read fails with EAGAIN and zero events are reported.
    if (read(event_fd_, &count, sizeof count) != sizeof count) {
        return 0;
    }
    // The events carry nothing: handling one is what lets a stopped loop return.
    return static_cast<int>(std::min<uint64_t>(count, INT_MAX));
}

void Application::fire_due_timers() {
    auto now = Clock::now();
    auto timers = timers_;
    for (const auto& timer : timers) {
        // A copy, because handlers may schedule timers. `firing_` skips a timer whose handler is
        // still running further up the stack through a nested modal loop.
        if (!timer->valid_ || timer->firing_ || timer->next_fire_ > now) {
            continue;
        }
        if (timer->repeats_) {
            // Firings missed while the thread was busy are skipped, not caught up.
            while (timer->next_fire_ <= now) {
                // With interval 100 ms, due at 1000 ms and now 1350 ms, next becomes 1400 ms, and
                // the handler runs once.
                timer->next_fire_ += timer->interval_;
            }
        } else {
            // It is marked invalid before its call, so a nested loop started by its own handler
            // cannot fire it again.
            timer->valid_ = false;
        }
        timer->firing_ = true;
        try {
            timer->handler_(*timer);
        } catch (const std::exception& e) {
            spdlog::error("Timer handler failed: {}", e.what());
        }
        timer->firing_ = false;
        // Covers a one-shot timer and one whose handler invalidated it, where `invalidate` left
        // the handler in place while `firing_` was set.
        if (!timer->valid_) {
            timer->handler_ = nullptr;
        }
    }
    // A timer still firing in an outer call stays listed; that call's own sweep removes it later.
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                 [](const auto& t) { return !t->valid_ && !t->firing_; }),
                  timers_.end());
}

// Firing timers are left out, so an overdue timer that a nested loop will not fire does not pin
// its poll timeout at zero.
Clock::time_point Application::next_timer_due() const {
    Clock::time_point due = Clock::time_point::max();
    for (const auto& timer : timers_) {
        if (timer->valid_ && !timer->firing_) {
            due = std::min(due, timer->next_fire_);
        }
    }
    return due;
}

}  // namespace os::app
