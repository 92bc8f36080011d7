/*
 * Runs X clients that sit at the edges of the CLIPBOARD selection protocol, each on its own
 * connection. HostileOwner takes CLIPBOARD in its constructor and then serves on its own thread:
 * serve drains events into handle, which passes each SelectionRequest to answer and each
 * PropertyDelete on a tracked requestor property to send_part. answer and send_part bump counters
 * under mutex_ and signal counted_, which the wait_ methods and getters read from the test's
 * thread. read_within runs a read on a thread of its own and resets the owner once the read
 * outlasts its time-out. UnreadRequestors asks for the selection from many windows and then only
 * sorts the answers.
 */
#include "unit/control/hostile_selection_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <future>

#include "os/x11/connection.h"

namespace test {

namespace {

using Clock = std::chrono::steady_clock;

// An input-only 1x1 window at (-10, -10) under the root, created with PropertyChangeMask so that
// property changes on it reach this connection as PropertyNotify events.
Window make_window(Display* d) {
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    return XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                         CopyFromParent, CWEventMask, &attributes);
}

}  // namespace

HostileOwner::HostileOwner(const std::string& display, Options options)
    : options_(options),
      connection_(os::x11::Connection::open(display)),
      part_(options.part_size, options.behaviour == Behaviour::OffersOnlyString ? '\xe9' : 'p') {
    // With no connection the object stays inert: no window, no atoms and no thread, so wait_owning
    // returns false and the destructor has nothing to join.
    if (!connection_) {
        return;
    }
    Display* d = connection_->get();
    window_ = make_window(d);
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    targets_ = XInternAtom(d, "TARGETS", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    text_ = XInternAtom(d, "TEXT", False);
    incr_ = XInternAtom(d, "INCR", False);
    XSetSelectionOwner(d, clipboard_, window_, CurrentTime);
    XSync(d, False);
    // Started last, after window_ and every atom are set, because serve and answer read them
    // without the lock.
    thread_ = std::thread([this] { serve(); });
}

// stop_ is set under the lock that serve checks on each pass, so the thread sees it within about
// one 20 ms poll; the connection, a member, is destroyed only after this body has joined.
HostileOwner::~HostileOwner() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool HostileOwner::wait_owning(std::chrono::milliseconds timeout) {
    if (!connection_) {
        return false;
    }
    // A separate connection keeps these queries off connection_, which the serving thread uses.
    auto probe = os::x11::Connection::open(DisplayString(connection_->get()));
    if (!probe) {
        return false;
    }
    Atom clipboard = XInternAtom(probe->get(), "CLIPBOARD", False);
    auto deadline = Clock::now() + timeout;
    // Polls every 10 ms and returns false once the deadline has passed with another window, or
    // none, named as owner.
    while (XGetSelectionOwner(probe->get(), clipboard) != window_) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool HostileOwner::wait_requests(size_t count, std::chrono::milliseconds timeout) {
    return wait_counted(requests_, count, timeout);
}

bool HostileOwner::wait_parts(size_t count, std::chrono::milliseconds timeout) {
    return wait_counted(parts_, count, timeout);
}

// counter is requests_ or parts_, read by reference under mutex_ each time counted_ wakes; returns
// false only if it is still below count when the time-out ends.
bool HostileOwner::wait_counted(const size_t& counter, size_t count,
                                std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return counted_.wait_for(lock, timeout, [&] { return counter >= count; });
}

size_t HostileOwner::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t HostileOwner::parts() {
    std::lock_guard lock(mutex_);
    return parts_;
}

uint64_t HostileOwner::bytes_sent() {
    std::lock_guard lock(mutex_);
    return bytes_sent_;
}

// Each pass checks stop_, drains every queued event through handle, flushes what handle wrote,
// then waits up to 20 ms on the socket; that wait bounds how long the destructor's join takes.
void HostileOwner::serve() {
    Display* d = connection_->get();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) {
                return;
            }
        }
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            handle(event);
        }
        XFlush(d);
        pollfd p{connection_->fd(), POLLIN, 0};
        poll(&p, 1, 20);
    }
}

void HostileOwner::handle(const XEvent& event) {
    if (event.type == SelectionRequest) {
        answer(event);
        return;
    }
    if (event.type != PropertyNotify || event.xproperty.state != PropertyDelete) {
        return;
    }
    // The requestor took what we wrote last: the INCR announcement or a part.
    for (auto t = transfers_.begin(); t != transfers_.end(); ++t) {
        // A transfer is keyed by requestor window and property; when send_part reports the
        // transfer ended it is erased, and the return right after keeps the erased iterator from
        // being advanced.
        if (t->requestor == event.xproperty.window && t->property == event.xproperty.atom) {
            if (!send_part(*t)) {
                transfers_.erase(t);
            }
            return;
        }
    }
}

void HostileOwner::answer(const XEvent& event) {
    Display* d = connection_->get();
    const XSelectionRequestEvent& request = event.xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Text is a request for UTF8_STRING, STRING or TEXT; for OffersOnlyString only STRING counts,
    // so the other two fall through to a refusal with property None.
    bool text = request.target == utf8_ || request.target == XA_STRING || request.target == text_;
    if (options_.behaviour == Behaviour::OffersOnlyString && request.target != XA_STRING) {
        text = false;
    }
    // requests_ counts text requests only, not TARGETS, and counts them for NeverAnswers too,
    // which then returns before sending any reply.
    if (text) {
        std::lock_guard lock(mutex_);
        ++requests_;
        counted_.notify_all();
    }
    if (text && options_.behaviour == Behaviour::NeverAnswers) {
        return;
    }
    if (request.target == targets_) {
        bool only_string = options_.behaviour == Behaviour::OffersOnlyString;
        // TARGETS lists itself, STRING and UTF8_STRING; OffersOnlyString passes 2 items, so it
        // lists only TARGETS and STRING.
        Atom offered[] = {targets_, XA_STRING, utf8_};
        XChangeProperty(d, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(offered), only_string ? 2 : 3);
        reply.property = request.property;
    } else if (text) {
        // Selecting PropertyChangeMask on the requestor's window is what brings its PropertyDelete
        // of this property to handle, which pulls the next part.
        XSelectInput(d, request.requestor, PropertyChangeMask);
        long announced = static_cast<long>(options_.announced);
        // The INCR property holds options_.announced as one format-32 item, which Xlib takes as a
        // long.
        XChangeProperty(d, request.requestor, request.property, incr_, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&announced), 1);
        // A TEXT or UTF8_STRING request is sent as UTF8_STRING; left starts at the announced size.
        transfers_.push_back({request.requestor, request.property,
                              request.target == XA_STRING ? XA_STRING : utf8_, options_.announced});
        reply.property = request.property;
    }
    // Any other target keeps property None, which refuses it.
    XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
}

bool HostileOwner::send_part(Transfer& transfer) {
    // Only OffersOnlyString ends its transfers: it sends min(part_size, left) and counts left
    // down, while the others send a full part every time and never an empty one. Example:
    // announced 5000 and part_size 4096 give parts of 4096, 904 and then 0 bytes.
    bool ends = options_.behaviour == Behaviour::OffersOnlyString;
    size_t length = ends ? std::min<uint64_t>(part_.size(), transfer.left) : part_.size();
    {
        std::lock_guard lock(mutex_);
        // Past stall_after nothing is written and the transfer is kept, so the requestor gets no
        // new property to delete and the transfer stays stalled.
        if (bytes_sent_ + length > options_.stall_after) {
            return true;
        }
        bytes_sent_ += length;
        ++parts_;
        counted_.notify_all();
    }
    XChangeProperty(connection_->get(), transfer.requestor, transfer.property, transfer.type, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(part_.data()),
                    static_cast<int>(length));
    transfer.left -= ends ? length : 0;
    return !ends || length > 0;  // the empty part ends it
}

// Waits up to timeout for read; when it has not ended, the owner is destroyed, which stops its
// thread and closes its connection, and get then waits for the read to return either way,
// rethrowing anything it threw.
TimedRead read_within(std::chrono::milliseconds timeout, std::unique_ptr<HostileOwner>& owner,
                      const std::function<std::string()>& read) {
    auto reading = std::async(std::launch::async, read);
    TimedRead result;
    result.ended = reading.wait_for(timeout) == std::future_status::ready;
    if (!result.ended) {
        owner.reset();
    }
    result.text = reading.get();
    return result;
}

UnreadRequestors::UnreadRequestors(const std::string& display, size_t count,
                                   const std::string& target)
    : connection_(os::x11::Connection::open(display)) {
    if (!connection_) {
        return;
    }
    Display* d = connection_->get();
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    // target is interned by name, so any atom name can be asked for.
    Atom wanted = XInternAtom(d, target.c_str(), False);
    property_ = XInternAtom(d, "UNREAD", False);
    for (size_t i = 0; i < count; ++i) {
        windows_.push_back(make_window(d));
        // Every window asks, with no wait between them, for the selection to be stored in its own
        // UNREAD property.
        XConvertSelection(d, clipboard, wanted, property_, windows_.back(), CurrentTime);
    }
    XFlush(d);
}

UnreadRequestors::~UnreadRequestors() = default;

RequestOutcome UnreadRequestors::wait_answers(std::chrono::milliseconds timeout) {
    RequestOutcome outcome;
    if (!connection_) {
        outcome.unanswered = windows_.size();
        return outcome;
    }
    Display* d = connection_->get();
    Atom incr = XInternAtom(d, "INCR", False);
    std::vector<Window> waiting = windows_;
    auto deadline = Clock::now() + timeout;
    while (!waiting.empty()) {
        XEvent event;
        // XCheckTypedEvent takes a queued SelectionNotify and leaves other events queued; with
        // none queued, the socket is polled for the rest of the deadline, rounded up so that a
        // leftover fraction of a millisecond still polls once.
        if (!XCheckTypedEvent(d, SelectionNotify, &event)) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd p{connection_->fd(), POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
            continue;
        }
        // Answers for a window already counted, or for none of these windows, are skipped.
        auto it = std::find(waiting.begin(), waiting.end(), event.xselection.requestor);
        if (it == waiting.end()) {
            continue;
        }
        waiting.erase(it);
        if (event.xselection.property == None) {
            ++outcome.refused;
            continue;
        }
        // Only the type is looked at; nothing is read or deleted.
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // A read of length 0 returns only the property's type; nothing is deleted, so an INCR
        // owner never sees the PropertyDelete it waits for.
        XGetWindowProperty(d, event.xselection.requestor, property_, 0, 0, False, AnyPropertyType,
                           &type, &format, &items, &after, &data);
        if (data != nullptr) {
            XFree(data);
        }
        // Any type other than INCR, None included, counts as whole.
        ++(type == incr ? outcome.incremental : outcome.whole);
    }
    outcome.unanswered = waiting.size();
    return outcome;
}

}  // namespace test
