/*
 * Turns arbitrary bytes into printable log text in one pass. Printable ASCII is copied, while
 * controls and stray bytes get escapes. Each byte of 0x80 or above is checked as the lead of a
 * well-formed UTF-8 sequence, which is then either copied whole or, for C1 controls, escaped. The
 * cut-off form trims the text to a character boundary before escaping it and appends the full
 * length.
 */
#include "transport/log_escape.h"

#include <cstdint>

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex_byte(std::string& out, const char* prefix, uint8_t value) {
    out += prefix;
    out += kHex[value >> 4];
    out += kHex[value & 15];
}

// Length of the well-formed UTF-8 sequence starting at `i` (overlong forms, surrogates and
// values above U+10FFFF excluded), or 0.
size_t utf8_length(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[i + k]); };
    const auto continuation = [&](size_t k) {
        // The bound is checked before reading, so a sequence cut off by the end of the text
        // returns 0 and is escaped byte by byte.
        return i + k < text.size() && (byte(k) & 0xC0) == 0x80;
    };
    const uint8_t lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF) {
        return continuation(1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2)) {
            return 0;
        }
        const uint8_t second = byte(1);
        // E0 with a second byte below A0 is an overlong form, and ED with one above 9F is a
        // surrogate. ED A0 80 (U+D800) therefore gives 0 and shows as \xed\xa0\x80.
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F)) {
            return 0;
        }
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) {
            return 0;
        }
        const uint8_t second = byte(1);
        // F0 with a second byte below 90 is overlong, and F4 with one above 8F goes past U+10FFFF.
        if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
            return 0;
        }
        return 4;
    }
    return 0;
}

}  // namespace

std::string escape_for_log(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            if (c == '\\') {
                out += '\\';
            }
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else {
                append_hex_byte(out, "\\x", c);
            }
            ++i;
            continue;
        }
        const size_t length = utf8_length(text, i);
        if (length == 0) {
            append_hex_byte(out, "\\x", c);
            ++i;
            continue;
        }
        // U+0080..U+009F are the two-byte sequences C2 80..C2 9F.
        const auto second = static_cast<uint8_t>(text[i + 1]);
        if (c == 0xC2 && second <= 0x9F) {
            append_hex_byte(out, "\\u00", second);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string escape_for_log(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return escape_for_log(text);
    }
    // Back to the start of the character the cut falls in (a UTF-8 sequence is at most four
    // bytes long; a stray continuation byte is shown as an escape anyway).
    size_t cut = max_bytes;
    for (int back = 0; back < 3 && cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80;
         ++back) {
        --cut;
    }
    // Four continuation bytes in a row cannot be any character's tail. Cutting at max_bytes then
    // leaves them to be escaped.
    if ((static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) {
        cut = max_bytes;
    }
    return escape_for_log(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}
