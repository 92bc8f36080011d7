#include "transport/wire/log_escape.h"

#include <algorithm>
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
        if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
            return 0;
        }
        return 4;
    }
    return 0;
}

// Code point of the well-formed sequence of `length` bytes at `i`.
uint32_t code_point(std::string_view text, size_t i, size_t length) {
    constexpr uint8_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t value = static_cast<uint8_t>(text[i]) & kLeadBits[length];
    for (size_t k = 1; k < length; ++k) {
        value = value << 6 | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    }
    return value;
}

// Characters that are valid text but move or hide what follows them when the line is shown:
// C1 controls, which terminals obey, line breaks of their own, and the bidirectional controls
// that reorder the rest of the line.
bool shown_as_escape(uint32_t value) {
    return (value >= 0x80 && value <= 0x9F) || value == 0x061C || value == 0x200E ||
           value == 0x200F || value == 0x2028 || value == 0x2029 ||
           (value >= 0x202A && value <= 0x202E) || (value >= 0x2066 && value <= 0x2069);
}

void append_code_point_escape(std::string& out, uint32_t value) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHex[(value >> shift) & 15];
    }
}

// Appends the character at `i` as the log shows it; the index of the next one.
size_t append_escaped(std::string& out, std::string_view text, size_t i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
        if (c == '\\') {
            out += '\\';
        }
        out += static_cast<char>(c);
        return i + 1;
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
        return i + 1;
    }
    const size_t length = utf8_length(text, i);
    if (length == 0) {
        append_hex_byte(out, "\\x", c);
        return i + 1;
    }
    if (const uint32_t value = code_point(text, i, length); shown_as_escape(value)) {
        append_code_point_escape(out, value);
    } else {
        out.append(text.substr(i, length));
    }
    return i + length;
}

}  // namespace

std::string escape_for_log(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        i = append_escaped(out, text, i);
    }
    return out;
}

std::string escape_for_log(std::string_view text, size_t max_bytes) {
    std::string out;
    out.reserve(std::min(text.size(), max_bytes));
    for (size_t i = 0; i < text.size();) {
        const size_t whole = out.size();
        i = append_escaped(out, text, i);
        // Escapes can make the text four times as long: the bound is on what is shown.
        if (out.size() > max_bytes) {
            out.resize(whole);
            return out + "... (" + std::to_string(text.size()) + " bytes)";
        }
    }
    return out;
}
