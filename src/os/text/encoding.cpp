/*
 * Validates UTF-8 and converts text between UTF-8 and Latin-1; a single strict sequence check
 * underlies both the validation and the UTF-8 to Latin-1 decoding.
 */
#include "os/text/encoding.h"

#include <cstdint>

namespace os::text {

namespace {

// Length of the UTF-8 sequence that starts at `i`, 0 when it is malformed: overlong forms,
// surrogates and code points above U+10FFFF included.
size_t sequence_length(std::string_view s, size_t i) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    if (b0 < 0x80) {
        return 1;
    }
    size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    // 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        // The second byte's range narrows for E0 (A0..BF, no overlong forms), ED (80..9F, no
        // surrogates), F0 (90..BF) and F4 (80..8F, nothing above U+10FFFF).
        low = b0 == 0xE0 ? 0xA0 : 0x80;
        high = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        low = b0 == 0xF0 ? 0x90 : 0x80;
        high = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input counts as malformed.
    if (i + length > s.size()) {
        return 0;
    }
    const auto b1 = static_cast<uint8_t>(s[i + 1]);
    if (b1 < low || b1 > high) {
        return 0;
    }
    for (size_t k = 2; k < length; ++k) {
        const auto b = static_cast<uint8_t>(s[i + k]);
        if (b < 0x80 || b > 0xBF) {
            return 0;
        }
    }
    return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        size_t n = sequence_length(bytes, i);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

std::optional<std::string> string_with_utf8(std::string_view bytes) {
    // Stops at the first NUL, so any bytes after it are neither checked nor kept.
    std::string_view text = bytes.substr(0, bytes.find('\0'));
    if (!is_valid_utf8(text)) {
        return std::nullopt;
    }
    return std::string(text);
}

std::string latin1_to_utf8(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (char c : latin1) {
        const auto b = static_cast<uint8_t>(c);
        if (b < 0x80) {
            out.push_back(c);
        } else {
            // Example: é, 0xE9, becomes 0xC3 0xA9, since 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29.
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

std::string utf8_to_latin1(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        size_t n = sequence_length(utf8, i);
        if (n == 0) {  // not expected; kept visible rather than dropped
            out.push_back('?');
            ++i;
            continue;
        }
        if (n == 1) {
            out.push_back(utf8[i]);
        } else if (n == 2 && static_cast<uint8_t>(utf8[i]) <= 0xC3) {
            out.push_back(static_cast<char>(((utf8[i] & 0x03) << 6) | (utf8[i + 1] & 0x3F)));
        } else {
            out.push_back('?');
        }
        i += n;
    }
    return out;
}

}  // namespace os::text
