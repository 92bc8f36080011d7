/*
 * Converts between bytes and hexadecimal text for tests. Input may use either letter case and any
 * white space; output is upper-case pairs separated by single spaces.
 */
#include "support/hex.h"

#include <cctype>
#include <stdexcept>

namespace test {

std::vector<uint8_t> from_hex(std::string_view text) {
    std::vector<uint8_t> out;
    // pending holds the high nibble of a byte still being read, or -1 when there is none. White
    // space may therefore split a byte: "0 A" gives 0x0A.
    int pending = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            throw std::invalid_argument("not a hexadecimal digit");
        }
        int digit = std::isdigit(static_cast<unsigned char>(c))
                        ? c - '0'
                        : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (pending < 0) {
            pending = digit;
        } else {
            out.push_back(static_cast<uint8_t>(pending << 4 | digit));
            pending = -1;
        }
    }
    if (pending >= 0) {
        throw std::invalid_argument("odd number of hexadecimal digits");
    }
    return out;
}

std::string to_hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        if (!out.empty()) {
            out += ' ';
        }
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

}  // namespace test
