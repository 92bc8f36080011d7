/*
 * Reads the CLIPBOARD text by asking its owner to convert it into a property on a hidden window of
 * a private connection. read_text opens the connection and window. read_locked tries UTF8_STRING
 * first and tries STRING only after a refusal. convert sends one request and waits for
 * SelectionNotify, take_property reads and deletes the property in pieces, and read_incremental
 * collects INCR parts. Every wait for the owner goes through wait_event, bounded by answer_wait.
 */
#include "os/x11_selection_reader.h"

#include <X11/Xlib.h>
#include <poll.h>

#include "os/text_encoding.h"

namespace os::x11 {

namespace {

// However many parts an owner sends, one read ends after this many answer waits.
constexpr int kMaxWaitsPerRead = 20;
// A property is read in pieces of this many 32-bit units.
constexpr long kPieceUnits = 1 << 20;

// Frees Xlib's buffer for each piece that take_property reads, on every return path.
struct XFreeDeleter {
    void operator()(unsigned char* p) const { XFree(p); }
};

}  // namespace

std::optional<std::string> SelectionReader::read_text(const std::string& display,
                                                      std::chrono::milliseconds answer_wait) {
    auto connection = Connection::open(display);
    if (!connection) {
        return std::nullopt;
    }
    Display* d = connection->get();
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    // An InputOnly window draws nothing; its PropertyChangeMask delivers the PropertyNotify events
    // that read_incremental waits for.
    Window window = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent,
                                  InputOnly, CopyFromParent, CWEventMask, &attributes);
    // From here the reader owns the connection, and its destructor removes the window before the
    // connection member closes.
    SelectionReader reader(std::move(connection), window);
    return reader.read_locked(answer_wait);
}

SelectionReader::SelectionReader(std::unique_ptr<Connection> connection, unsigned long window)
    : connection_(std::move(connection)),
      window_(window),
      atoms_(SelectionAtoms::intern(connection_->get())) {}

SelectionReader::~SelectionReader() {
    // The window is destroyed only while the server is still there. XSync waits until the destroy
    // request has been handled before the connection closes.
    if (!connection_->check_lost()) {
        XDestroyWindow(connection_->get(), window_);
        XSync(connection_->get(), False);
    }
}

std::optional<std::string> SelectionReader::read_locked(std::chrono::milliseconds answer_wait) {
    XSync(connection_->get(), True);  // what earlier reads left in the queue is not ours
    Answer answer = convert(atoms_.utf8_string, answer_wait);
    // Only UTF8_STRING answers are checked; invalid bytes give none rather than a fallback to
    // STRING.
    if (answer.outcome == Outcome::Text) {
        if (!text::is_valid_utf8(answer.bytes)) {
            return std::nullopt;
        }
        return std::move(answer.bytes);
    }
    // A timeout or a lost connection ends the read. Only a refusal (no property, or a format other
    // than 8) falls back to STRING.
    if (answer.outcome == Outcome::Failed) {
        return std::nullopt;
    }
    answer = convert(atoms_.string, answer_wait);
    if (answer.outcome != Outcome::Text) {
        return std::nullopt;
    }
    // STRING bytes are ISO 8859-1, so they are recoded to match the UTF-8 the caller always gets.
    return text::latin1_to_utf8(answer.bytes);
}

SelectionReader::Answer SelectionReader::convert(unsigned long target,
                                                 std::chrono::milliseconds answer_wait) {
    Display* d = connection_->get();
    // Clears what an earlier conversion left, so the property read after the notice is this
    // answer.
    XDeleteProperty(d, window_, atoms_.transfer);
    XConvertSelection(d, atoms_.clipboard, target, atoms_.transfer, window_, CurrentTime);
    XEvent event;
    if (!wait_event(SelectionNotify, event, Clock::now() + answer_wait)) {
        return {Outcome::Failed, {}};
    }
    // A None property means the conversion was refused, or there is no owner.
    if (event.xselection.property == None) {
        return {Outcome::Refused, {}};
    }
    Property property = take_property();
    if (!property.exists) {
        return {Outcome::Failed, {}};
    }
    // An INCR property holds only a size. take_property has already deleted it, and that deletion
    // is what makes the owner send its first part.
    if (property.type == atoms_.incr) {
        return read_incremental(answer_wait);
    }
    // Only 8-bit data counts as text; take_property did not copy any other format.
    if (property.format != 8) {
        return {Outcome::Refused, {}};
    }
    return {Outcome::Text, std::move(property.bytes)};
}

// The owner writes each part once we have deleted the one before; an empty part ends it.
SelectionReader::Answer SelectionReader::read_incremental(std::chrono::milliseconds answer_wait) {
    std::string text;
    // waits counts notices since the last part and is reset by each part. A long text is therefore
    // bounded per part, while 20 notices in a row without a part end the read as Failed.
    for (int waits = 0; waits < kMaxWaitsPerRead; ++waits) {
        XEvent event;
        if (!wait_event(PropertyNotify, event, Clock::now() + answer_wait)) {
            return {Outcome::Failed, {}};
        }
        // Deletions, including the ones take_property makes, also notify; only a new value of the
        // transfer property is a part.
        if (event.xproperty.atom != atoms_.transfer || event.xproperty.state != PropertyNewValue) {
            continue;
        }
        Property part = take_property();
        if (!part.exists) {  // the notice of a part that an earlier notice let us read
            continue;
        }
        if (part.bytes.empty()) {
            return {Outcome::Text, std::move(text)};
        }
        text += part.bytes;
        waits = 0;
    }
    return {Outcome::Failed, {}};
}

SelectionReader::Property SelectionReader::take_property() {
    Display* d = connection_->get();
    Property property;
    // The offset is in 32-bit units, as XGetWindowProperty takes it.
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
        // type None means there is no property, either already taken or never written.
        if (status != Success || type == None) {
            return property;
        }
        property.exists = true;
        property.type = type;
        property.format = format;
        if (format == 8) {
            property.bytes.append(reinterpret_cast<const char*>(data.get()), count);
        }
        if (after == 0 || format != 8) {
            return property;
        }
        // A full piece of 1 << 20 units returns 4 MiB, so count / 4 moves the offset by exactly 1
        // << 20 units.
        offset += static_cast<long>(count / 4);
    }
}

// The queue is checked before each poll. The call returns false on a lost connection or at the
// deadline.
bool SelectionReader::wait_event(int type, XEvent& event, Clock::time_point deadline) {
    Display* d = connection_->get();
    for (;;) {
        if (connection_->check_lost()) {
            return false;
        }
        if (XCheckTypedWindowEvent(d, window_, type, &event)) {
            return true;
        }
        // Rounded up, so 0.4 ms left still polls for 1 ms rather than deciding the wait is over.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (connection_->lost() || left.count() <= 0) {
            return false;
        }
        pollfd p{connection_->fd(), POLLIN, 0};
        // poll's result is not needed: the loop checks the queue, the connection and the deadline
        // again either way.
        poll(&p, 1, static_cast<int>(left.count()));
    }
}

}  // namespace os::x11
