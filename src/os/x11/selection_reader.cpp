/*
 * Reads the CLIPBOARD text over a private connection and an input-only window. `read_text` sets up
 * a stop descriptor, the connection and the window, then runs one reader's `read`, which asks for
 * UTF8_STRING and falls back to STRING only when the owner refuses. `convert` requests one target
 * and reads the answer property with `take_property`, passing INCR announcements to
 * `read_incremental`. Every wait goes through `wait_event`, which polls the connection and the
 * stop descriptor together and is capped by both a per-answer deadline and the whole-read deadline
 * fixed at construction.
 */
#include "os/x11/selection_reader.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>

#include "os/posix/event_fd.h"
#include "os/text/encoding.h"

namespace os::x11 {

namespace {

// A property is read in pieces of this many 32-bit units.
constexpr long kPieceUnits = 1 << 20;

// Lets a unique_ptr release what XGetWindowProperty allocated on every return path of
// `take_property`.
struct XFreeDeleter {
    void operator()(unsigned char* p) const { XFree(p); }
};

}  // namespace

std::optional<std::string> SelectionReader::read_text(const std::string& display,
                                                      const Limits& limits, std::stop_token stop) {
    // The event fd makes a stop request something poll can wait on; the callback runs at once when
    // stop was already requested, and the check below covers that case as well as an fd that could
    // not be made.
    posix::EventFd stopped;
    std::stop_callback on_stop(stop, [&stopped] { stopped.signal(); });
    if (stop.stop_requested() || !stopped.valid()) {
        return std::nullopt;
    }
    auto connection = Connection::open(display);
    if (!connection) {
        return std::nullopt;
    }
    Display* d = connection->get();
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    // A 1×1 input-only window placed off screen; it selects only PropertyChangeMask, which is how
    // INCR parts are announced.
    Window window = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent,
                                  InputOnly, CopyFromParent, CWEventMask, &attributes);
    // The reader owns the connection from here, and its destructor destroys the window before the
    // connection closes.
    SelectionReader reader(std::move(connection), window, limits, stop, stopped.fd());
    Answer answer = reader.read();
    if (answer.outcome == Outcome::TooLarge) {
        // The shift prints whole MiB: a max_bytes of 8388608 shows as 8.
        spdlog::warn("Clipboard text larger than {} MiB not taken", limits.max_bytes >> 20);
    }
    if (answer.outcome != Outcome::Text) {
        return std::nullopt;
    }
    return std::move(answer.bytes);
}

SelectionReader::SelectionReader(std::unique_ptr<Connection> connection, unsigned long window,
                                 const Limits& limits, std::stop_token stop, int stop_fd)
    : connection_(std::move(connection)),
      window_(window),
      atoms_(SelectionAtoms::intern(connection_->get())),
      limits_(limits),
      read_deadline_(Clock::now() + limits.read_wait),
      stop_(std::move(stop)),
      stop_fd_(stop_fd) {}

SelectionReader::~SelectionReader() {
    // Once the connection is lost, no request is sent.
    if (!connection_->check_lost()) {
        XDestroyWindow(connection_->get(), window_);
        XSync(connection_->get(), False);
    }
}

SelectionReader::Answer SelectionReader::read() {
    XSync(connection_->get(), True);  // what earlier reads left in the queue is not ours
    Answer answer = convert(atoms_.utf8_string);
    // Only the UTF8_STRING answer is checked; bytes that are not UTF-8 fail the read instead of
    // falling back to STRING.
    if (answer.outcome == Outcome::Text && !text::is_valid_utf8(answer.bytes)) {
        return {Outcome::Failed, {}};
    }
    // Failed and TooLarge also end the read here; only a refusal goes on to STRING.
    if (answer.outcome != Outcome::Refused) {
        return answer;
    }
    answer = convert(atoms_.string);
    if (answer.outcome != Outcome::Text) {
        // A refusal of STRING as well becomes Failed; TooLarge is kept so `read_text` logs its
        // warning.
        return answer.outcome == Outcome::TooLarge ? answer : Answer{Outcome::Failed, {}};
    }
    // Each character beyond ASCII takes two bytes in UTF-8: counted before anything is made.
    size_t beyond_ascii = std::count_if(answer.bytes.begin(), answer.bytes.end(),
                                        [](char c) { return static_cast<uint8_t>(c) >= 0x80; });
    // For example, 10 bytes with 3 of them at 0x80 or above become 13 bytes of UTF-8; with
    // max_bytes 12 that is TooLarge although the raw answer fit.
    if (answer.bytes.size() + beyond_ascii > limits_.max_bytes) {
        return {Outcome::TooLarge, {}};
    }
    return {Outcome::Text, text::latin1_to_utf8(answer.bytes)};
}

SelectionReader::Answer SelectionReader::convert(unsigned long target) {
    Display* d = connection_->get();
    // Cleared first so that a property left from an earlier conversion cannot be read as this
    // answer.
    XDeleteProperty(d, window_, atoms_.transfer);
    XConvertSelection(d, atoms_.clipboard, target, atoms_.transfer, window_, CurrentTime);
    XEvent event;
    if (!wait_event(SelectionNotify, event, Clock::now() + limits_.answer_wait)) {
        return {Outcome::Failed, {}};
    }
    // None is a refusal of this target, and also what the server reports when the selection has no
    // owner.
    if (event.xselection.property == None) {
        return {Outcome::Refused, {}};
    }
    Property property = take_property(limits_.max_bytes);
    if (!property.exists) {
        return {Outcome::Failed, {}};
    }
    if (property.too_large) {
        return {Outcome::TooLarge, {}};
    }
    if (property.type == atoms_.incr) {
        // The announcement is the least the text will take, 32 bits wide.
        return read_incremental(static_cast<uint32_t>(property.first_item));
    }
    // Text must come as 8-bit items; any other format counts as a refusal, so `read` may still try
    // STRING.
    if (property.format != 8) {
        return {Outcome::Refused, {}};
    }
    return {Outcome::Text, std::move(property.bytes)};
}

// The owner writes each part once we have deleted the one before; an empty part ends it.
SelectionReader::Answer SelectionReader::read_incremental(size_t announced) {
    // Rejected before any part is asked for.
    if (announced > limits_.max_bytes) {
        return {Outcome::TooLarge, {}};
    }
    std::string text;
    for (;;) {
        XEvent event;
        if (!wait_event(PropertyNotify, event, Clock::now() + limits_.answer_wait)) {
            return {Outcome::Failed, {}};
        }
        // Skipped notices, such as the deletion that reading a part causes, each restart the
        // answer_wait clock, but read_deadline_ still bounds the whole loop.
        if (event.xproperty.atom != atoms_.transfer || event.xproperty.state != PropertyNewValue) {
            continue;
        }
        // The budget shrinks by what is already collected, so all parts together stay within
        // max_bytes.
        Property part = take_property(limits_.max_bytes - text.size());
        if (!part.exists) {  // the notice of a part that an earlier notice let us read
            continue;
        }
        if (part.too_large) {
            return {Outcome::TooLarge, {}};
        }
        // Reading the empty part also deleted it, which is the receipt the owner waits for.
        if (part.bytes.empty()) {
            return {Outcome::Text, std::move(text)};
        }
        text += part.bytes;
    }
}

// Reads the transfer property in pieces of kPieceUnits units (4 MiB) and deletes it with the last
// piece; `exists` stays false when the request fails or the property is missing.
SelectionReader::Property SelectionReader::take_property(size_t budget) {
    Display* d = connection_->get();
    Property property;
    long offset = 0;
    for (;;) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* raw = nullptr;
        // Deleted by the server once its last piece has been read.
        int status = XGetWindowProperty(d, window_, atoms_.transfer, offset, kPieceUnits, True,
                                        AnyPropertyType, &type, &format, &count, &after, &raw);
        std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
        if (status != Success || type == None) {
            return property;
        }
        property.exists = true;
        property.type = type;
        property.format = format;
        // Xlib hands format-32 items back as longs, so the first item is read as unsigned long
        // whatever the platform's long width.
        if (format == 32 && count > 0 && offset == 0) {
            property.first_item = reinterpret_cast<const unsigned long*>(data.get())[0];
        }
        if (format == 8) {
            // `after` tells the rest of its size before the rest is read.
            if (static_cast<uint64_t>(property.bytes.size()) + count + after > budget) {
                property.too_large = true;
                property.bytes.clear();
                return property;
            }
            property.bytes.append(reinterpret_cast<const char*>(data.get()), count);
        }
        // Only format 8 is read beyond its first piece.
        if (after == 0 || format != 8) {
            return property;
        }
        // Offsets are in 32-bit units; while more remains, count is a full piece of 4 ×
        // kPieceUnits bytes, so count / 4 loses nothing.
        offset += static_cast<long>(count / 4);
    }
}

// Every wait of a read ends at its whole deadline and once its stop is requested, also while
// the owner keeps events coming.
bool SelectionReader::wait_event(int type, XEvent& event, Clock::time_point deadline) {
    Display* d = connection_->get();
    // A single wait never runs past the deadline of the whole read.
    deadline = std::min(deadline, read_deadline_);
    for (;;) {
        if (stop_.stop_requested() || Clock::now() >= deadline || connection_->check_lost()) {
            return false;
        }
        // Events of other types or windows stay queued.
        if (XCheckTypedWindowEvent(d, window_, type, &event)) {
            return true;
        }
        // Rounded up so that a wait under one millisecond still sleeps instead of spinning with a
        // zero timeout.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (connection_->lost() || left.count() <= 0) {
            return false;
        }
        pollfd p[2] = {{connection_->fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        // The result is not needed: after any wake or timeout the loop checks stop, deadline and
        // queue again.
        poll(p, 2, static_cast<int>(left.count()));
    }
}

}  // namespace os::x11
