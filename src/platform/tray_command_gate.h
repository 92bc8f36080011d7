#pragma once

// Lets menu commands through to the handler until it is closed. `close` waits for a command
// that is running on another thread, so that once it has returned no command runs and what
// the handler reads may be released. A command may close its own gate (it does not wait for
// itself). The handler must not wait for the thread that closes the gate.

#include <cstdint>
#include <mutex>

#include "platform/tray_icon.h"

class TrayCommandGate {
  public:
    explicit TrayCommandGate(TrayCommandHandler handler) : handler_(std::move(handler)) {}
    TrayCommandGate(const TrayCommandGate&) = delete;
    TrayCommandGate& operator=(const TrayCommandGate&) = delete;

    // Calls the handler with `command` unless the gate is closed.
    void pass(int32_t command);
    void close();

  private:
    std::recursive_mutex mutex_;  // held while the handler runs
    bool open_ = true;
    TrayCommandHandler handler_;
};
