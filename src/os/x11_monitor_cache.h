#pragma once

// The process's view of the desktop's monitors, kept the way a window system keeps a client's
// copy of the display configuration: one connection held open for the life of the process,
// and the layout read anew only after the server has said it changed.
//
// `read` may be called from any thread (calls are serialised). It answers from the layout at
// the time of the call: a round trip first makes sure that every change the server made before
// the call has been seen. It follows $DISPLAY, and a server that has gone, by opening a new
// connection.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/x11_connection.h"
#include "os/x11_monitors.h"

namespace os::x11 {

class MonitorCache {
  public:
    static MonitorCache& shared();

    // The monitors, main first; none when no X display can be opened.
    std::optional<std::vector<Monitor>> read();

  private:
    MonitorCache() = default;
    ~MonitorCache();

    bool usable(const std::string& name) const;
    void open(const std::string& name);
    // Takes the events that have come; true when one of them says the layout changed.
    bool take_changes();

    std::mutex mutex_;
    std::unique_ptr<Connection> connection_;
    std::string name_;
    int event_base_ = -1;
    bool stale_ = true;
    std::vector<Monitor> monitors_;
};

}  // namespace os::x11
