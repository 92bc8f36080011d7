#include "transport/ws_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace net {
namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(b)) == a;
           });
}

// The five-digit limit keeps std::stoi from overflowing before the range check. "0" and "65536"
// fail, while "08080" passes as 8080.
bool valid_port(std::string_view port) {
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const int value = std::stoi(std::string(port));
    return value > 0 && value <= 65535;
}

// A colon can stay in a parsed host only when the host is an IPv6 literal.
std::string bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::optional<WsUrl> WsUrl::parse(std::string_view url) {
    WsUrl result;
    if (starts_with_nocase(url, "wss://")) {
        result.secure = true;
        url.remove_prefix(6);
    } else if (starts_with_nocase(url, "ws://")) {
        url.remove_prefix(5);
    } else {
        return std::nullopt;
    }
    // The fragment never goes on the wire.
    url = url.substr(0, url.find('#'));

    const size_t authority_end = url.find_first_of("/?");
    std::string_view authority = url.substr(0, authority_end);
    std::string_view rest =
        authority_end == std::string_view::npos ? std::string_view() : url.substr(authority_end);
    if (authority.find('@') != std::string_view::npos) {
        return std::nullopt;  // credentials in the authority are not supported
    }

    std::string_view host;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            port = after.substr(1);
        }
    } else {
        // The last colon separates the port. A colon still left in the host means an unbracketed
        // IPv6 address, which is refused.
        const size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
        }
        if (host.find(':') != std::string_view::npos) {
            return std::nullopt;
        }
    }
    if (host.empty()) {
        return std::nullopt;
    }
    // A missing port and a bare trailing colon ("h:") both fall back to the scheme's default.
    if (port.empty()) {
        port = result.secure ? "443" : "80";
    }
    if (!valid_port(port)) {
        return std::nullopt;
    }
    result.host = std::string(host);
    result.port = std::string(port);

    if (rest.empty() || rest.front() == '?') {
        result.path = "/";
        result.target = "/" + std::string(rest);
    } else {
        result.path = std::string(rest.substr(0, rest.find('?')));
        result.target = std::string(rest);
    }
    return result;
}

bool WsUrl::host_is_ip() const {
    unsigned char buffer[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string WsUrl::authority() const {
    return bracketed(host) + ":" + port;
}

std::string WsUrl::host_header() const {
    std::string value = bracketed(host);
    // This is a string comparison, so "443" on wss is left out but "0443" is kept.
    const bool default_port = port == (secure ? "443" : "80");
    if (!default_port) {
        value += ":" + port;
    }
    return value;
}

std::string WsUrl::redacted() const {
    return std::string(secure ? "wss://" : "ws://") + authority() + path;
}

}  // namespace net
