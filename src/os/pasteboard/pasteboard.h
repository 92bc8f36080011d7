#pragma once

// The general pasteboard: on this platform the CLIPBOARD selection of the X display named by
// $DISPLAY, which any X client can own and read.
//
// - The change count grows whenever the selection's owner changes, our own takes included; it
//   never goes back, also when $DISPLAY names another display.
// - Reading asks the owner for its text and waits a second for its answer and for each part
//   of a large text (which comes in INCR parts), 5 s for the whole; a text larger than 64 MiB
//   is not taken (one warning). While our own content is the selection's it is answered from
//   memory.
// - Writing stores the content and returns at once; a thread of the pasteboard takes the
//   selection and answers other clients until one of them takes it. The selection holds our
//   text only while this process runs: X keeps no copy of it.
// - Without a display nothing is ever read, writes answer false and the count stands still.
//
// Any thread may call these. A read waits for the owner, unless its stop is requested; a write
// never waits for X.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace os::x11 {
class SelectionOwner;
}  // namespace os::x11

namespace os::pasteboard {

// Content types; plain text is the only one the agent uses.
enum class Type {
    String,  // plain text, UTF-8
};

class Pasteboard {
  public:
    // The process's general pasteboard.
    static Pasteboard& general();
    ~Pasteboard();
    Pasteboard(const Pasteboard&) = delete;
    Pasteboard& operator=(const Pasteboard&) = delete;

    int64_t change_count();
    // The content of that type; none when the pasteboard holds none (or no display is open),
    // and none at once when `stop` is requested during the read.
    std::optional<std::string> string_for_type(Type type, std::stop_token stop = {});
    // Replaces the content with `text`, which must be valid UTF-8; false without a display.
    bool set_string(const std::string& text, Type type);
    // Empties the pasteboard: it then offers no text.
    void clear_contents();

  private:
    struct Link {
        std::shared_ptr<x11::SelectionOwner> owner;
        std::string display;
    };

    Pasteboard() = default;
    // The link to the display $DISPLAY names now, opened anew when that changed or the server
    // went away; empty without a display.
    Link link();

    std::mutex mutex_;
    std::string display_;
    Link link_;
    int64_t earlier_changes_ = 0;  // counted on displays used before
};

}  // namespace os::pasteboard
