#pragma once

// The process's view of the desktop's monitors, kept the way a window system keeps a client's
// copy of the display configuration: one connection held open for the life of the process,
// whose notifications keep the layout up to date as they arrive (see MonitorWatch).
//
// `read` may be called from any thread and never waits on the server, except to connect: it
// follows $DISPLAY, and a server that has gone, by opening a new connection.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/x11/monitor_watch.h"

namespace os::x11 {

class MonitorCache {
  public:
    static MonitorCache& shared();

    // The monitors, main first; none when no X display can be opened.
    MonitorWatch::Layout read();

  private:
    MonitorCache() = default;
    ~MonitorCache() = default;

    std::mutex mutex_;
    std::unique_ptr<MonitorWatch> watch_;
    std::string name_;
};

}  // namespace os::x11
