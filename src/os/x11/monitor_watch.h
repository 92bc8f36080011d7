#pragma once

// One X display's monitors, kept up to date on a thread of the watch's own: it holds the
// display's connection, reads the server's RandR notifications as they arrive and reads the
// layout anew after each, so that asking for the layout never waits on the server. A change
// shows once its notification has arrived.
//
// `open` connects and reads the first layout on the calling thread; the watch's thread then
// owns the connection until the watch is destroyed or the server goes. `layout` and `ended`
// may be called from any thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/posix/event_fd.h"
#include "os/x11/monitors.h"

namespace os::x11 {

class Connection;
class LayoutWatcher;

class MonitorWatch {
  public:
    using Layout = std::shared_ptr<const std::vector<Monitor>>;

    // Opens `name` (or $DISPLAY when empty); none when it cannot be opened or is lost at once.
    static std::unique_ptr<MonitorWatch> open(const std::string& name);
    ~MonitorWatch();
    MonitorWatch(const MonitorWatch&) = delete;
    MonitorWatch& operator=(const MonitorWatch&) = delete;

    // The monitors, main first, as the last notification read left them.
    Layout layout() const;
    // True once the server has gone (or the watch could not go on): the layout is then the
    // last one read.
    bool ended() const { return ended_.load(); }

  private:
    MonitorWatch(std::unique_ptr<Connection> connection, std::unique_ptr<LayoutWatcher> watcher,
                 std::vector<Monitor> first);
    void run();
    bool server_gone(short revents);
    void take_events();

    std::unique_ptr<Connection> connection_;
    std::unique_ptr<LayoutWatcher> watcher_;
    mutable std::mutex mutex_;
    Layout layout_;
    std::atomic<bool> ended_{false};
    posix::EventFd stop_;
    std::thread thread_;
};

}  // namespace os::x11
