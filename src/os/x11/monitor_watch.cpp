#include "os/x11/monitor_watch.h"

#include <X11/Xlib.h>
#include <poll.h>

#include <cerrno>

#include "os/x11/connection.h"
#include "os/x11/layout_watcher.h"

namespace os::x11 {

std::unique_ptr<MonitorWatch> MonitorWatch::open(const std::string& name) {
    auto connection = Connection::open(name);
    if (!connection) {
        return nullptr;
    }
    auto watcher = LayoutWatcher::create(*connection);
    std::vector<Monitor> first = read_monitors(connection->get());
    if (connection->lost()) {
        return nullptr;  // closed here, on the thread that met the loss
    }
    std::unique_ptr<MonitorWatch> watch(
        new MonitorWatch(std::move(connection), std::move(watcher), std::move(first)));
    if (!watch->stop_.valid()) {
        return nullptr;
    }
    watch->thread_ = std::thread([w = watch.get()] { w->run(); });
    return watch;
}

MonitorWatch::MonitorWatch(std::unique_ptr<Connection> connection,
                           std::unique_ptr<LayoutWatcher> watcher, std::vector<Monitor> first)
    : connection_(std::move(connection)),
      watcher_(std::move(watcher)),
      layout_(std::make_shared<const std::vector<Monitor>>(std::move(first))) {}

MonitorWatch::~MonitorWatch() {
    if (thread_.joinable()) {
        stop_.signal();
        thread_.join();
    }
    if (connection_) {
        connection_->check_lost();  // a loss met inside XCloseDisplay would hang it
    }
}

MonitorWatch::Layout MonitorWatch::layout() const {
    std::lock_guard lock(mutex_);
    return layout_;
}

void MonitorWatch::run() {
    pollfd fds[2] = {{connection_->fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    for (;;) {
        take_events();
        if (connection_->lost()) {
            break;
        }
        if (watcher_->take()) {
            auto monitors =
                std::make_shared<const std::vector<Monitor>>(read_monitors(connection_->get()));
            if (connection_->lost()) {
                break;
            }
            std::lock_guard lock(mutex_);
            layout_ = std::move(monitors);
            continue;  // the reads may have queued further notifications
        }
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            break;
        }
        if ((fds[1].revents & POLLIN) != 0 || server_gone(fds[0].revents)) {
            break;
        }
    }
    ended_ = true;
    // Xlib lets only the thread that met a loss close the connection.
    connection_->check_lost();
    watcher_.reset();
    connection_.reset();
}

bool MonitorWatch::server_gone(short revents) {
    // Found by a round trip first: a loss that Xlib meets while it reads events leaves its
    // lock unbalanced.
    return (revents & (POLLHUP | POLLERR)) != 0 && connection_->check_lost();
}

void MonitorWatch::take_events() {
    Display* display = connection_->get();
    while (!connection_->lost() && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        watcher_->handle_event(event);
    }
}

}  // namespace os::x11
