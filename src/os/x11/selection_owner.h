#pragma once

// Our side of the CLIPBOARD selection: a thread with a connection of its own that takes
// ownership whenever new content is offered, answers other clients' requests for it (TARGETS,
// TIMESTAMP, UTF8_STRING, STRING and TEXT; texts larger than one request in INCR parts, to a
// bounded number of requestors at a time) until another client takes the selection, and counts
// every change of the selection's owner that the server reports (XFixes), its own included.
//
// `offer`, `current_content` and `owner_changes` may be called from any thread and never wait
// for the X server. Destruction stops the thread and gives the selection up. The connection is
// opened, used and closed on the owner thread alone: Xlib's lock of a connection whose server
// has gone is left fit only for the thread that opened it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "os/posix/event_fd.h"
#include "os/x11/connection.h"
#include "os/x11/incr_sender.h"
#include "os/x11/selection_atoms.h"

union _XEvent;

namespace os::x11 {

class SelectionOwner {
  public:
    // None when the display cannot be opened.
    static std::unique_ptr<SelectionOwner> start(const std::string& display);
    ~SelectionOwner();
    SelectionOwner(const SelectionOwner&) = delete;
    SelectionOwner& operator=(const SelectionOwner&) = delete;

    // New content for the selection (none: the selection is cleared and offers no text); the
    // owner thread takes ownership for it.
    void offer(std::optional<std::string> text);
    // True while the content last offered is the selection's (or about to become it); it is
    // then copied into `content`.
    bool current_content(std::optional<std::string>& content) const;
    // The number of owner changes the server has reported so far.
    int64_t owner_changes() const { return owner_changes_.load(); }
    // The server connection broke; the thread has ended.
    bool lost() const { return lost_.load(); }

  private:
    SelectionOwner() = default;
    // On the owner thread: false when the display cannot be opened.
    bool open(const std::string& display);
    void run();
    void close();
    void handle_event(_XEvent& event);
    void take_ownership();
    bool server_time(unsigned long& time);
    void answer(const _XEvent& request);
    bool write_answer(unsigned long requestor, unsigned long property, unsigned long target,
                      const std::shared_ptr<const std::string>& text);
    bool write_text(unsigned long requestor, unsigned long property, unsigned long type,
                    std::shared_ptr<const std::string> text);
    std::shared_ptr<const std::string> latin1_of(const std::shared_ptr<const std::string>& text);
    void lose_ownership(unsigned long time);

    // The owner thread's own.
    std::unique_ptr<Connection> connection_;
    unsigned long window_ = 0;
    SelectionAtoms atoms_;
    int xfixes_event_base_ = -1;  // -1: no XFixes, no change is ever counted
    std::unique_ptr<IncrSender> incr_;
    posix::EventFd wake_;
    std::atomic<bool> stopping_{false};
    std::atomic<int64_t> owner_changes_{0};
    std::atomic<bool> lost_{false};

    mutable std::mutex mutex_;  // guards the offer state below
    uint64_t offered_ = 0;      // offers made
    uint64_t taken_ = 0;        // the offer ownership was last taken for
    bool current_ = false;
    std::shared_ptr<const std::string> text_;  // null: no text offered

    // The owner thread's own.
    bool owning_ = false;
    unsigned long owned_since_ = 0;                   // server time of our last take
    std::weak_ptr<const std::string> latin1_source_;  // the text `latin1_` was made of
    std::shared_ptr<const std::string> latin1_;       // its ISO 8859-1 form, for STRING

    std::thread thread_;  // last: starts once everything above exists
};

}  // namespace os::x11
