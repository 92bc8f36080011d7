/*
 * Decides whether a peer's ICE candidate attribute has the expected shape, field by field, without
 * building anything from it. The line is cut at single spaces into fields, and each of the eight
 * fixed fields is checked by a small predicate. The remaining fields must come in name-value
 * pairs. Any empty field, unknown word or out-of-range number makes the whole line false.
 */
#include "transport/ice_candidate_line.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kPrefix = "candidate:";

std::vector<std::string_view> split_at_spaces(std::string_view text) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        // Two spaces in a row, or a trailing space, give an empty field, which every later check
        // refuses. When no space is left, npos minus start still makes substr take the rest of the
        // text.
        const size_t space = text.find(' ', start);
        fields.push_back(text.substr(start, space - start));
        if (space == std::string_view::npos) {
            return fields;
        }
        start = space + 1;
    }
}

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// 1 to `max_digits` digits whose value lies in [min_value, max_value].
bool is_number(std::string_view text, size_t max_digits, uint64_t min_value, uint64_t max_value) {
    // The digit cap keeps the sum within uint64_t: ten digits reach at most 9999999999, so the
    // priority's bound of UINT32_MAX is tested without overflow.
    if (text.empty() || text.size() > max_digits ||
        !std::all_of(text.begin(), text.end(), is_digit)) {
        return false;
    }
    uint64_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value >= min_value && value <= max_value;
}

bool is_foundation(std::string_view text) {
    return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
        return is_alnum(c) || c == '+' || c == '/';
    });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Setting bit 0x20 folds ASCII capitals to lower case, so "udp" and "Tcp" both
               // match. The words compared here are letters only.
               return (x | 0x20) == (y | 0x20);
           });
}

bool is_host_name(std::string_view text) {
    if (text.empty() || text.size() > 253) {
        return false;
    }
    size_t start = 0;
    // A dot at the end, or two dots in a row, leave an empty label and fail. For "a.", the second
    // pass takes the empty text after the dot.
    while (start <= text.size()) {
        const size_t dot = std::min(text.find('.', start), text.size());
        const std::string_view label = text.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(),
                         [](char c) { return is_alnum(c) || c == '-'; })) {
            return false;
        }
        start = dot + 1;
    }
    return true;
}

bool is_address(std::string_view text) {
    if (text.size() > 253) {
        return false;
    }
    // inet_pton needs a NUL-terminated string, hence the copy. The 253-byte cap above bounds that
    // copy, and 16 bytes hold an IPv6 address.
    const std::string address(text);
    std::array<unsigned char, 16> bytes{};
    return inet_pton(AF_INET, address.c_str(), bytes.data()) == 1 ||
           inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1 || is_host_name(text);
}

bool is_port(std::string_view text) {
    return is_number(text, 5, 0, 65535);
}

bool is_candidate_type(std::string_view text) {
    return text == "host" || text == "srflx" || text == "prflx" || text == "relay";
}

// A name or value of an extension: printable, no space.
bool is_byte_string(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

bool is_extension(std::string_view name, std::string_view value) {
    if (name == "raddr") {
        return is_address(value);
    }
    if (name == "rport") {
        return is_port(value);
    }
    return is_byte_string(name) && is_byte_string(value);
}

}  // namespace

bool is_ice_candidate_line(std::string_view line) {
    if (line.size() > kMaxIceCandidateLineSize || line.substr(0, kPrefix.size()) != kPrefix) {
        return false;
    }
    const auto fields = split_at_spaces(line.substr(kPrefix.size()));
    // foundation component transport priority address port "typ" type, then pairs.
    if (fields.size() < 8 || fields.size() % 2 != 0) {
        return false;
    }
    if (!is_foundation(fields[0]) || !is_number(fields[1], 5, 1, 65535) ||
        !(equals_ignoring_case(fields[2], "UDP") || equals_ignoring_case(fields[2], "TCP")) ||
        !is_number(fields[3], 10, 0, UINT32_MAX) || !is_address(fields[4]) || !is_port(fields[5]) ||
        fields[6] != "typ" || !is_candidate_type(fields[7])) {
        return false;
    }
    for (size_t i = 8; i < fields.size(); i += 2) {
        if (!is_extension(fields[i], fields[i + 1])) {
            return false;
        }
    }
    return true;
}
