/*
 * Runs the agent function on a worker thread while the main thread runs the application loop, and
 * joins the two through a shared stop flag. The worker sets the flag when it returns and
 * request_stop sets it from anywhere. A repeating timer on the loop notices the flag, closes any
 * dialog and ends the loop. confirm runs its dialog on the main thread, and the remaining calls
 * forward to the URL, workspace, process-info and token-protection layers.
 */
#include "platform/platform_mac.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "os/app/alert.h"
#include "os/app/application.h"
#include "os/app/url.h"
#include "os/app/workspace.h"
#include "os/dispatch/dispatch.h"
#include "os/host/process_info.h"
#include "platform/token_protection.h"

namespace {

std::thread g_worker;
// Written by the worker and read by run_app only after join, which orders the write before the
// read.
int32_t g_result = 0;
// Cleared at the start of each run_app, set by the worker's end or by request_stop, and polled by
// the loop's timer.
std::atomic<bool> g_stop{false};

static_assert(std::atomic<bool>::is_always_lock_free, "request_stop must stay signal-safe");

constexpr std::chrono::milliseconds kStopPollInterval{100};
// How soon a dialog whose asker has gone closes.
constexpr std::chrono::milliseconds kAskerWatchInterval{100};

// Any exception becomes exit code 1 with a log line, and the stop flag is set in every case, so
// the loop ends after the agent does.
void worker_entry(const AgentFunction& fn) {
    try {
        g_result = fn();
    } catch (const std::exception& e) {
        spdlog::error("Agent thread ended by an exception: {}", e.what());
        g_result = 1;
    } catch (...) {
        spdlog::error("Agent thread ended by an unknown exception");
        g_result = 1;
    }
    g_stop.store(true);
}

}  // namespace

int32_t Platform::run_app(const AgentFunction& fn) {
    os::app::Application& app = os::app::Application::shared();
    app.set_activation_policy(os::app::ActivationPolicy::accessory);

    // Cleared before the worker starts, so a stop left from an earlier run does not end this one
    // at once; a request_stop made before this line is lost.
    g_stop.store(false);

    g_worker = std::thread([entry = fn] { worker_entry(entry); });

    // The stop is polled every 100 ms rather than signalled, because request_stop only stores a
    // flag.
    app.schedule_timer(kStopPollInterval, true, [&app](os::app::Timer& timer) {
        if (!g_stop.load()) {
            return;
        }
        timer.invalidate();
        // A dialog still open is closed: a stop must never wait for a person.
        app.abort_modal();
        app.stop();
        // Posting an event wakes a loop that is idle waiting for input, so it sees the stop.
        app.post_application_defined_event();
    });

    app.run();

    if (g_worker.joinable()) {
        // join waits for fn itself to return; request_stop ends only the loop, not the agent.
        g_worker.join();
    }
    return g_result;
}

void Platform::request_stop() {
    g_stop.store(true);
}

bool Platform::confirm(const std::string& title, const std::string& message) {
    return confirm(title, message, [] { return true; });
}

bool Platform::confirm(const std::string& title, const std::string& message,
                       const std::function<bool()>& still_asked) {
    // Written by ask on the main thread and read here only after ask has run inline or sync has
    // returned; it stays false when the task is dropped.
    bool allowed = false;
    auto ask = [&] {
        // An asker already gone gets no dialog, and the answer is false.
        if (!still_asked()) {
            return;
        }
        os::app::Alert alert;
        alert.set_message_text(title);
        alert.set_informative_text(message);
        alert.add_button("Allow");
        alert.add_button("Deny");
        auto& app = os::app::Application::shared();
        // Runs inside the modal session; aborting it makes run_modal return something other than
        // the first button, so allowed stays false.
        auto watch = app.schedule_timer(kAskerWatchInterval, true, [&](os::app::Timer& timer) {
            if (!still_asked()) {
                timer.invalidate();
                app.abort_modal();
            }
        });
        allowed = alert.run_modal() == os::app::alert_first_button_return;
        // The timer refers to locals of ask, so it must end before they go out of scope.
        watch->invalidate();
    };
    // A sync to the main queue from the main thread would deadlock, so ask runs inline there.
    if (os::dispatch::is_main_thread()) {
        ask();
    } else {
        // Returns without asking once the loop has ended: the task is then dropped.
        os::dispatch::sync(os::dispatch::main_queue(), ask);
    }
    return allowed;
}

void Platform::open_url(const std::string& url) {
    // A string the parser rejects is dropped without any report.
    auto parsed = os::url::parse(url);
    if (!parsed) {
        return;
    }
    os::workspace::open_url(*parsed);
}

void Platform::open_path(const std::string& path) {
    os::workspace::open_file(path);
}

// This platform names its Debian release in place of the macOS version: "Debian " and the first
// line of /etc/debian_version (for example "Debian 12.11"), or "Debian" alone when that file
// cannot be read.
std::string Platform::os_description() {
    std::string release = os::process_info::operating_system_release();
    return release.empty() ? "Debian" : "Debian " + release;
}

void Platform::hide_console() {}

bool Platform::enable_autostart(const std::string&) {
    return false;
}

bool Platform::disable_autostart() {
    return false;
}

void Platform::relaunch_detached(const std::string&) {}

std::string Platform::protect_secret(const std::string& secret) {
    return TokenProtection::protect(secret);
}

std::string Platform::unprotect_secret(const std::string& stored) {
    return TokenProtection::unprotect(stored);
}

void Platform::discard_secret(const std::string& stored) {
    TokenProtection::discard(stored);
}

void Platform::discard_other_secrets(const std::string& kept) {
    TokenProtection::discard_others(kept);
}
