/*
 * Holds the CLIPBOARD selection for text offered from any thread. The work runs on a thread of the
 * owner's own, which alone uses the X connection. `offer` records the text under the mutex and
 * wakes that thread through the event fd. The thread then takes ownership, stamped with a server
 * time, and answers selection requests for TARGETS, TIMESTAMP, UTF8_STRING, TEXT and STRING,
 * passing texts too large for one request to IncrSender. The counters offered_ and taken_ tie
 * ownership to a particular offer, so a clear aimed at an earlier take does not drop a newer
 * offer. XFixes owner-change notices, when the extension exists, are only counted.
 */
#include "os/x11/selection_owner.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <vector>

#include "os/text/encoding.h"

namespace os::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// The longest server_time waits for its own PropertyNotify before giving up on taking the
// selection.
constexpr auto kServerTimeWait = std::chrono::seconds(1);

// Room for a ChangeProperty request's own fields within the server's request size.
constexpr size_t kRequestHeaderBytes = 32;

// XMaxRequestSize counts 4-byte units. For example, 65535 units give 262140 bytes, and removing
// the 32 header bytes leaves 262108 bytes of property data per request.
size_t request_payload_limit(Display* d) {
    return static_cast<size_t>(XMaxRequestSize(d)) * 4 - kRequestHeaderBytes;
}

// The 1×1 InputOnly window is placed off-screen. PropertyChangeMask lets server_time see changes
// to its own properties.
Window make_window(Display* d) {
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    return XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                         CopyFromParent, CWEventMask, &attributes);
}

}  // namespace

std::unique_ptr<SelectionOwner> SelectionOwner::start(const std::string& display) {
    std::unique_ptr<SelectionOwner> owner(new SelectionOwner());
    // The wake fd must exist before the thread starts polling it.
    if (!owner->wake_.valid()) {
        return nullptr;
    }
    std::promise<bool> opened;
    auto ready = opened.get_future();
    // Opening happens on the new thread because that thread alone uses the connection afterwards.
    // start blocks on the future, so `opened` is set before start returns.
    owner->thread_ = std::thread([o = owner.get(), display, &opened] {
        bool ok = o->open(display);
        opened.set_value(ok);
        if (ok) {
            o->run();
            o->close();
        }
    });
    if (!ready.get()) {
        owner->thread_.join();
        return nullptr;
    }
    return owner;
}

bool SelectionOwner::open(const std::string& display) {
    connection_ = Connection::open(display);
    if (!connection_) {
        return false;
    }
    Display* d = connection_->get();
    window_ = make_window(d);
    atoms_ = SelectionAtoms::intern(d);
    incr_ = std::make_unique<IncrSender>(d, atoms_.incr, request_payload_limit(d));
    int error_base = 0;
    int event_base = 0;
    if (XFixesQueryExtension(d, &event_base, &error_base)) {
        xfixes_event_base_ = event_base;
        XFixesSelectSelectionInput(d, DefaultRootWindow(d), atoms_.clipboard,
                                   XFixesSetSelectionOwnerNotifyMask |
                                       XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
    }
    // Sends the window and the XFixes selection to the server before the thread's first poll.
    XFlush(d);
    return true;
}

SelectionOwner::~SelectionOwner() {
    // stopping_ is set before the signal, so the woken thread ends without taking ownership again.
    stopping_ = true;
    wake_.signal();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void SelectionOwner::close() {
    // Once the connection is lost nothing more reaches the server. The window is therefore left
    // alone and pending transfers are abandoned.
    if (connection_->check_lost()) {
        incr_->abandon();
    } else {
        incr_.reset();  // our interest in requestors' windows ends with it
        XDestroyWindow(connection_->get(), window_);
        // XSync waits until the server has handled the destruction before the connection closes.
        XSync(connection_->get(), False);
    }
    lost_ = connection_->lost();
    incr_.reset();
    connection_.reset();
}

void SelectionOwner::offer(std::optional<std::string> text) {
    {
        std::lock_guard lock(mutex_);
        // Each offer gets a new number, which take_ownership compares with taken_. current_ is set
        // at once, so current_content reports the offer before it is taken. A nullopt offer still
        // takes the selection but answers only TARGETS and TIMESTAMP.
        ++offered_;
        current_ = true;
        text_ = text ? std::make_shared<const std::string>(std::move(*text)) : nullptr;
    }
    wake_.signal();
}

bool SelectionOwner::current_content(std::optional<std::string>& content) const {
    std::lock_guard lock(mutex_);
    if (!current_) {
        return false;
    }
    content = text_ ? std::optional<std::string>(*text_) : std::nullopt;
    return true;
}

void SelectionOwner::run() {
    Display* d = connection_->get();
    // The loop runs until stop is asked or the connection is found lost.
    while (!stopping_ && !connection_->check_lost()) {
        while (!connection_->lost() && XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            handle_event(event);
        }
        XFlush(d);
        // A flush that had to wait for room on the socket reads what the server sends
        // meanwhile into Xlib's queue, where poll cannot see it: a requestor's deletion of
        // the part it took, above all, which would leave its transfer waiting until expired.
        if (XEventsQueued(d, QueuedAlready) > 0) {
            continue;
        }
        // With no INCR expiry pending, poll waits indefinitely. Otherwise it wakes at the expiry,
        // rounded up: 1.2 ms left becomes 2 ms, and a time already past becomes 0.
        int timeout = -1;
        if (auto expiry = incr_->next_expiry()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*expiry - Clock::now());
            timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        pollfd fds[2] = {{connection_->fd(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        poll(fds, 2, timeout);
        if (fds[1].revents & POLLIN) {
            // The fd is cleared before taking ownership, so an offer made during the take signals
            // again.
            wake_.clear();
            if (!stopping_) {
                take_ownership();
            }
        }
        // Expiry is checked each round, whether poll woke for events, for the wake fd or for the
        // timeout.
        incr_->expire(Clock::now());
    }
}

void SelectionOwner::handle_event(XEvent& event) {
    // Transfer events are checked first, because the property notices from requestors' windows
    // belong to INCR transfers.
    if (incr_->handle_event(event)) {
        return;
    }
    if (xfixes_event_base_ >= 0 && event.type == xfixes_event_base_ + XFixesSelectionNotify) {
        ++owner_changes_;
        return;
    }
    switch (event.type) {
        case SelectionRequest:
            answer(event);
            break;
        case SelectionClear:
            lose_ownership(event.xselectionclear.time);
            break;
        default:
            break;
    }
}

// Takes the selection for the newest offer, unless it was taken for it already.
void SelectionOwner::take_ownership() {
    uint64_t offer = 0;
    {
        std::lock_guard lock(mutex_);
        // Several offers between wakes collapse into one take, for the newest.
        if (offered_ == taken_) {
            return;
        }
        offer = offered_;
    }
    Display* d = connection_->get();
    unsigned long time = 0;
    bool owned = false;
    // The server ignores a set whose time is older than the last owner change, so ownership is
    // confirmed by reading the owner back.
    if (server_time(time)) {
        XSetSelectionOwner(d, atoms_.clipboard, window_, time);
        owned = XGetSelectionOwner(d, atoms_.clipboard) == window_;
    }
    if (owned) {
        owning_ = true;
        owned_since_ = time;
    }
    latin1_.reset();  // of the text before
    std::lock_guard lock(mutex_);
    taken_ = offer;
    // A failed take clears current_ only if no newer offer has arrived since. A newer offer will
    // be taken on its own wake.
    if (!owned && offered_ == offer) {
        current_ = false;
    }
}

// A server time stamp for taking the selection: the time of a zero-length change to a
// property of our own window.
bool SelectionOwner::server_time(unsigned long& time) {
    Display* d = connection_->get();
    // A zero-length append changes nothing, yet it still brings a PropertyNotify that carries the
    // server time.
    XChangeProperty(d, window_, atoms_.timestamp, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XFlush(d);
    auto deadline = Clock::now() + kServerTimeWait;
    XEvent event;
    // Only this window's PropertyNotify is taken off the queue; other events stay queued for run.
    while (connection_->check_lost() ||
           !XCheckTypedWindowEvent(d, window_, PropertyNotify, &event) ||
           event.xproperty.atom != atoms_.timestamp) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (connection_->lost() || left.count() <= 0) {
            return false;
        }
        pollfd p{connection_->fd(), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left.count()));
    }
    time = event.xproperty.time;
    return true;
}

void SelectionOwner::lose_ownership(unsigned long time) {
    // A notice about a take that our later take has already undone.
    if (time != CurrentTime && owned_since_ != 0 && time < owned_since_) {
        return;
    }
    owning_ = false;
    std::lock_guard lock(mutex_);
    // The content is dropped only when no newer offer awaits a take.
    if (offered_ == taken_) {
        current_ = false;
        text_.reset();
    }
}

void SelectionOwner::answer(const XEvent& event) {
    const XSelectionRequestEvent& request = event.xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Clients older than the ICCCM name no property: the target's name serves.
    Atom property = request.property != None ? request.property : request.target;
    // A request counts as ours only for CLIPBOARD, while owning, and when it is timed at or after
    // our take, or at CurrentTime.
    bool ours = owning_ && request.selection == atoms_.clipboard &&
                (request.time == CurrentTime || request.time >= owned_since_);
    std::shared_ptr<const std::string> text;
    {
        std::lock_guard lock(mutex_);
        text = text_;
    }
    ErrorTrap trap(connection_->get());  // the requestor may be gone already
    // A reply whose property is None tells the requestor it was refused.
    if (ours && write_answer(request.requestor, property, request.target, text)) {
        reply.property = property;
    }
    XSendEvent(connection_->get(), request.requestor, False, NoEventMask,
               reinterpret_cast<XEvent*>(&reply));
}

bool SelectionOwner::write_answer(unsigned long requestor, unsigned long property,
                                  unsigned long target,
                                  const std::shared_ptr<const std::string>& text) {
    Display* d = connection_->get();
    if (target == atoms_.targets) {
        // TARGETS always lists TARGETS and TIMESTAMP, and lists the three text forms only when
        // there is text.
        std::vector<Atom> targets = {atoms_.targets, atoms_.timestamp};
        if (text) {
            targets.insert(targets.end(), {atoms_.utf8_string, atoms_.string, atoms_.text});
        }
        XChangeProperty(d, requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(targets.data()),
                        static_cast<int>(targets.size()));
        return true;
    }
    if (target == atoms_.timestamp) {
        // Xlib takes 32-bit format data as longs, hence long.
        long time = static_cast<long>(owned_since_);
        XChangeProperty(d, requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&time), 1);
        return true;
    }
    if (!text) {
        return false;
    }
    if (target == atoms_.utf8_string || target == atoms_.text) {
        return write_text(requestor, property, atoms_.utf8_string, text);
    }
    if (target == atoms_.string) {
        return write_text(requestor, property, XA_STRING, latin1_of(text));
    }
    return false;
}

// Made once per text, however many requestors ask for it: each transfer shares it.
std::shared_ptr<const std::string> SelectionOwner::latin1_of(
    const std::shared_ptr<const std::string>& text) {
    // The weak reference leaves the source text's lifetime with its holders. Resetting first means
    // two converted copies never coexist.
    if (!latin1_ || latin1_source_.lock() != text) {
        latin1_.reset();  // the old form goes before the new one is made
        latin1_ = std::make_shared<const std::string>(text::utf8_to_latin1(*text));
        latin1_source_ = text;
    }
    return latin1_;
}

// False when the requestor is refused: a large text while as many INCR transfers as allowed
// are under way.
bool SelectionOwner::write_text(unsigned long requestor, unsigned long property, unsigned long type,
                                std::shared_ptr<const std::string> text) {
    // With 262108-byte parts, a 300000-byte text starts an INCR transfer, while a 100-byte text is
    // written in a single request.
    if (text->size() > incr_->part_size()) {
        return incr_->begin(requestor, property, type, std::move(text));
    }
    XChangeProperty(connection_->get(), requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text->data()),
                    static_cast<int>(text->size()));
    return true;
}

}  // namespace os::x11
