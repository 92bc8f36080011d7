#pragma once

// The agent's item in the menu bar: the title "VTL", a menu with "Open Dashboard", "Open Log"
// and "Quit Vantrel", and a tooltip with the connection state. Any thread may drive it: every
// change of the visible item is handed to the main queue, which the application loop runs
// (platform/platform_mac.h); once that loop has ended, changes are no longer made.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "transport/wire/log_rate_limiter.h"

// The codes a menu action hands to the TrayCommandHandler.
struct TrayCommand {
    static constexpr int32_t OpenDashboard = 101;
    static constexpr int32_t OpenLog = 102;
    static constexpr int32_t Quit = 103;
};

// Called on the main thread with a TrayCommand code.
using TrayCommandHandler = std::function<void(int32_t)>;

class TrayCommandGate;

class TrayIcon {
  public:
    TrayIcon() = default;
    // Releases the fields only (the owner calls `stop` first) and writes the count of the
    // notifications left out, if any; no command reaches the handler afterwards.
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Shows the item once the main queue has run the start task; always true.
    bool start(TrayCommandHandler handler);
    // Removes the item on the main queue without waiting for that. No command reaches the
    // handler once this has returned: a command running on the main thread is waited for, so
    // what the handler reads may be released after it. The handler must therefore never wait
    // for the thread that calls this.
    void stop();
    // Sets the item's tooltip on the main queue; before the item exists or after it has been
    // removed this changes nothing.
    void set_tooltip(const std::string& text);
    // Writes the notification to the log; nothing is shown on screen. A relay can have them
    // come at any rate (sessions that start and end): a few a second are written, the rest
    // counted, and the count written before the next one or when this object goes.
    void show_notification(const std::string& title, const std::string& message);

  private:
    std::mutex notification_mutex_;
    LogRateLimiter notification_lines_;  // under notification_mutex_
    TrayCommandHandler callback_;
    std::atomic<bool> running_{false};
    std::shared_ptr<TrayCommandGate> gate_;  // shared with the handler copy of the menu
};
