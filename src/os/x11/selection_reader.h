#pragma once

// Reads the text of the CLIPBOARD selection from whichever client owns it, over a connection
// of its own: the conversion to UTF8_STRING (or, when the owner refuses that, STRING, which is
// ISO 8859-1 and comes back as UTF-8), large texts included, which owners send in INCR parts.
//
// The owner is another client and may be slow, silent or hostile: a read ends at the limits it
// is given, and at once when its stop is requested.
//
// Any thread may call `read_text`; each read opens a connection of its own and closes it on the
// same thread (Xlib's lock of a connection whose server has gone is left fit only for the thread
// that opened it). The owner must be another thread or process: a thread that asks a selection
// it owns itself waits for an answer it can never give.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "os/x11/connection.h"
#include "os/x11/selection_atoms.h"

union _XEvent;

namespace os::x11 {

class SelectionReader {
  public:
    struct Limits {
        std::chrono::milliseconds answer_wait;  // for the owner's answer and for each next part
        std::chrono::milliseconds read_wait;    // for the whole text, however it is sent
        size_t max_bytes;                       // larger texts are not taken
    };

    // The owner's text as UTF-8; none when the display cannot be opened, the selection has no
    // owner, the owner offers no text (or UTF8_STRING that is not UTF-8), an answer or the next
    // part of one does not come within `answer_wait`, the whole text not within `read_wait`,
    // the text is larger than `max_bytes` (one warning), or `stop` was requested.
    static std::optional<std::string> read_text(const std::string& display, const Limits& limits,
                                                std::stop_token stop = {});
    ~SelectionReader();
    SelectionReader(const SelectionReader&) = delete;
    SelectionReader& operator=(const SelectionReader&) = delete;

  private:
    enum class Outcome { Text, Refused, Failed, TooLarge };
    struct Answer {
        Outcome outcome = Outcome::Failed;
        std::string bytes;
    };
    struct Property {
        bool exists = false;
        bool too_large = false;  // more bytes than the read may still take; left unread
        unsigned long type = 0;
        int format = 0;
        std::string bytes;             // format 8
        unsigned long first_item = 0;  // format 32: the first of its items
    };
    using Clock = std::chrono::steady_clock;

    SelectionReader(std::unique_ptr<Connection> connection, unsigned long window,
                    const Limits& limits, std::stop_token stop, int stop_fd);
    Answer read();
    Answer convert(unsigned long target);
    Answer read_incremental(size_t announced);
    Property take_property(size_t budget);
    bool wait_event(int type, _XEvent& event, Clock::time_point deadline);

    std::unique_ptr<Connection> connection_;
    unsigned long window_;
    SelectionAtoms atoms_;
    Limits limits_;
    Clock::time_point read_deadline_;
    std::stop_token stop_;
    int stop_fd_;  // readable once `stop_` was requested
};

}  // namespace os::x11
