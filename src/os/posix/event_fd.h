#pragma once

// A kernel event counter as a descriptor: readable once signalled, until cleared. Used to
// wake a thread that waits in poll() on other descriptors too.

namespace os::posix {

class EventFd {
  public:
    EventFd();
    ~EventFd();
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;

    // False when the descriptor could not be made.
    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Any thread.
    void signal();
    // Called by the waiting thread once woken.
    void clear();

  private:
    int fd_;
};

}  // namespace os::posix
