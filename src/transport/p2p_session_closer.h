#pragma once

// Closes P2P sessions on a thread of its own. Closing a peer connection waits for webrtcbin to
// end the work it is doing, which can take long, and the relay thread, where sessions end,
// must not wait for it. The thread runs only while there is something to close.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "transport/p2p_session.h"

class P2PSessionCloser {
  public:
    P2PSessionCloser() = default;
    // Closes what is still handed over, then ends the thread.
    ~P2PSessionCloser();
    P2PSessionCloser(const P2PSessionCloser&) = delete;
    P2PSessionCloser& operator=(const P2PSessionCloser&) = delete;

    // Takes the session and closes it soon, after those handed over before.
    void close(std::unique_ptr<P2PSession> session);
    // Sessions handed over and not yet closed: they still hold their threads and descriptors.
    size_t pending() const;
    // Returns once every session handed over so far is closed.
    void finish();

  private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable closed_;
    std::deque<std::unique_ptr<P2PSession>> queue_;
    bool closing_ = false;  // one is being closed outside the queue
    bool running_ = false;
    std::thread thread_;
};
