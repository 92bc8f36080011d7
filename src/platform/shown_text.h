#pragma once

// Text that came from outside (a server's answer) made safe to show on a terminal or put in a
// log line: it can neither start a line of its own nor reach the terminal as a command (a
// title change, the clipboard), and one that is as long as the sender likes shows only its
// start.

#include <cstddef>
#include <string>
#include <string_view>

// Printable ASCII is kept and a backslash doubled; a line feed, carriage return and tab become
// \n, \r and \t, every other byte (control characters, DEL, and every byte from 0x80 on, the
// 8-bit controls among them) \xNN. At most `max_bytes` of that are given, cut before an escape
// that would not fit whole, and then "... (N bytes in all)" with the text's whole length.
std::string shown_text(std::string_view text, size_t max_bytes);
