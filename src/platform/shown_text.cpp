/*
 * Escapes outside text byte by byte and cuts it before an escape would pass the byte limit, then
 * adds the text's full length.
 */
#include "platform/shown_text.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string escaped(unsigned char c) {
    if (c >= 0x20 && c < 0x7F) {
        return c == '\\' ? "\\\\" : std::string(1, static_cast<char>(c));
    }
    switch (c) {
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    }
}

}  // namespace

std::string shown_text(std::string_view text, size_t max_bytes) {
    std::string out;
    for (unsigned char c : text) {
        std::string piece = escaped(c);
        // The suffix is not counted against max_bytes: with max_bytes 4, the bytes 'a', 'b', 0x01
        // give "ab... (3 bytes in all)", since the four-byte \x01 would bring the output to six.
        if (out.size() + piece.size() > max_bytes) {
            return out + "... (" + std::to_string(text.size()) + " bytes in all)";
        }
        out += piece;
    }
    return out;
}
