#pragma once

// Makes text that came from a peer (session ids, file names, close reasons) safe to put into
// a log line: control characters, a backslash and bytes that are not UTF-8 become visible
// escapes, so the text can neither start a line of its own nor reach a terminal as a command.

#include <cstddef>
#include <string>
#include <string_view>

// C0 controls and DEL as \n, \r, \t or \xNN; C1 controls (U+0080..U+009F) as \u00NN; bytes
// outside valid UTF-8 as \xNN; a backslash as \\. Everything else is kept as it is.
std::string escape_for_log(std::string_view text);

// The same for text a peer can make as long as it likes: at most `max_bytes` of it are shown
// (cut before a character that would not fit whole), followed by "... (N bytes)" with its
// whole length when it was cut.
std::string escape_for_log(std::string_view text, size_t max_bytes);
