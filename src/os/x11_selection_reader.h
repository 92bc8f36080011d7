#pragma once

// Reads the text of the CLIPBOARD selection from whichever client owns it, over a connection
// of its own: the conversion to UTF8_STRING (or, when the owner refuses that, STRING, which is
// ISO 8859-1 and comes back as UTF-8), large texts included, which owners send in INCR parts.
//
// Any thread may call `read_text`; each read opens a connection of its own and closes it on the
// same thread (Xlib's lock of a connection whose server has gone is left fit only for the thread
// that opened it). The owner must be another thread or process: a thread that asks a selection
// it owns itself waits for an answer it can never give.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "os/x11_connection.h"
#include "os/x11_selection_atoms.h"

union _XEvent;

namespace os::x11 {

class SelectionReader {
  public:
    // The owner's text as UTF-8; none when the display cannot be opened, the selection has no
    // owner, the owner offers no text (or UTF8_STRING that is not UTF-8), or an answer or the
    // next part of one does not come within `answer_wait`.
    static std::optional<std::string> read_text(const std::string& display,
                                                std::chrono::milliseconds answer_wait);
    ~SelectionReader();
    SelectionReader(const SelectionReader&) = delete;
    SelectionReader& operator=(const SelectionReader&) = delete;

  private:
    enum class Outcome { Text, Refused, Failed };
    struct Answer {
        Outcome outcome = Outcome::Failed;
        std::string bytes;
    };
    struct Property {
        bool exists = false;
        unsigned long type = 0;
        int format = 0;
        std::string bytes;
    };
    using Clock = std::chrono::steady_clock;

    SelectionReader(std::unique_ptr<Connection> connection, unsigned long window);
    std::optional<std::string> read_locked(std::chrono::milliseconds answer_wait);
    Answer convert(unsigned long target, std::chrono::milliseconds answer_wait);
    Answer read_incremental(std::chrono::milliseconds answer_wait);
    Property take_property();
    bool wait_event(int type, _XEvent& event, Clock::time_point deadline);

    std::unique_ptr<Connection> connection_;
    unsigned long window_;
    SelectionAtoms atoms_;
};

}  // namespace os::x11
