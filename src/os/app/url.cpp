/*
 * Checks text against the generic URI character set and the percent-escape form. A scheme is split
 * off when a colon comes before any '/', '?' or '#', and the text itself is kept unchanged.
 */
#include "os/app/url.h"

#include <cctype>
#include <string_view>

namespace os::url {

namespace {

bool is_alpha(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Unreserved, reserved (general and sub-delimiters) and '%' of the generic URI syntax.
bool is_url_char(char c) {
    static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=%";
    return is_alpha(c) || is_digit(c) || allowed.find(c) != std::string_view::npos;
}

bool valid_scheme(std::string_view scheme) {
    if (scheme.empty() || !is_alpha(scheme.front())) {
        return false;
    }
    for (char c : scheme) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<Url> parse(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (!is_url_char(text[i])) {
            return std::nullopt;
        }
        if (text[i] == '%' &&
            (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2]))) {
            return std::nullopt;
        }
    }
    Url url{std::string(text), {}};
    // A colon before any '/', '?' or '#' ends a scheme; such a scheme must be well formed.
    size_t colon = text.find(':');
    size_t first_delimiter = text.find_first_of("/?#");
    // "mailto:x" gets the scheme "mailto". In "a/b:c" the '/' comes first, so there is no scheme.
    // With no delimiter at all, npos lets any colon count.
    if (colon != std::string_view::npos && colon < first_delimiter) {
        std::string_view scheme = text.substr(0, colon);
        if (!valid_scheme(scheme)) {
            return std::nullopt;
        }
        url.scheme = std::string(scheme);
    }
    return url;
}

}  // namespace os::url
