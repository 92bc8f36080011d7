#pragma once

// Makes text that came from a peer (session ids, file names, close reasons) safe to put into
// a log line: control characters, a backslash and bytes that are not UTF-8 become visible
// escapes, so the text can neither start a line of its own nor reach a terminal as a command,
// nor turn the rest of the line around when a person reads it.

#include <cstddef>
#include <string>
#include <string_view>

// C0 controls and DEL as \n, \r, \t or \xNN; C1 controls (U+0080..U+009F), the line and
// paragraph separators (U+2028, U+2029) and the bidirectional controls (U+061C, U+200E,
// U+200F, U+202A..U+202E, U+2066..U+2069) as \uNNNN; bytes outside valid UTF-8 as \xNN; a
// backslash as \\. Everything else is kept as it is.
std::string escape_for_log(std::string_view text);

// The same for text a peer can make as long as it likes: at most `max_bytes` of the escaped
// text are shown (cut before a character or escape that would not fit whole), followed by
// "... (N bytes)" with the whole length of the text when it was cut.
std::string escape_for_log(std::string_view text, size_t max_bytes);
