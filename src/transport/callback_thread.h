#pragma once

// The thread that hands a connection's events to the message callback, one at a time and in
// the order they were posted. The I/O thread only posts, so a callback that blocks (waiting
// for a person, say) delays later events but never reads, writes, pings or pongs.
//
// The backlog is bounded in bytes: once `post` reports it full, the poster stops reading and
// asks to be resumed; the resume function runs on this thread once the backlog has fallen to
// half the bound.
//
// It also keeps one time to wake at: once it has come, a Wake event comes next, ahead of any
// events still waiting, so that what is due then runs on this thread like every other event
// and no stream of events can put it off.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "transport/web_socket_message.h"

namespace net {

class CallbackThread {
  public:
    CallbackThread(OnMessageCallback callback, size_t max_backlog_bytes, std::string name);
    ~CallbackThread();
    CallbackThread(const CallbackThread&) = delete;
    CallbackThread& operator=(const CallbackThread&) = delete;

    // Queues the event; false once the backlog has reached the bound (the event is queued
    // all the same).
    bool post(WebSocketMessage message);
    // True when there is room now; otherwise stores `resume` (replacing an earlier one) to be
    // called on this thread when there is, and returns false.
    bool wait_for_room(std::function<void()> resume);
    // Delivers a Wake event at `at` (at once when it has passed), in place of the one still
    // due, if any; nothing once stopping.
    void wake_at(std::chrono::steady_clock::time_point at);
    // Drops the events not yet delivered and the wake still due, delivers `last` if given, and
    // joins the thread once the running callback (if any) has returned. Called from the callback
    // itself, it does not wait for itself: the thread ends when the callback returns.
    void stop(std::optional<WebSocketMessage> last = std::nullopt);

    size_t backlog_bytes() const;
    bool on_this_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  private:
    static size_t cost(const WebSocketMessage& message);
    void run();
    // Under the lock: the next event, waiting for one, or nothing once stopping.
    std::optional<WebSocketMessage> next_event(std::unique_lock<std::mutex>& lock);

    OnMessageCallback callback_;
    const size_t max_backlog_bytes_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<WebSocketMessage> events_;
    size_t backlog_bytes_ = 0;
    std::function<void()> resume_;
    std::optional<std::chrono::steady_clock::time_point> wake_at_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace net
