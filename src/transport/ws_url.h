#pragma once

// A ws:// or wss:// URL taken apart for connecting. The query is kept only in `target`, which
// goes into the request line; everything meant for logs and error texts comes from `redacted`.

#include <optional>
#include <string>
#include <string_view>

namespace net {

struct WsUrl {
    bool secure = false;
    std::string host;  // without the brackets of an IPv6 literal
    std::string port;
    std::string path;    // "/" when the URL has none
    std::string target;  // path and query, as sent in the request line

    // Nothing for anything but ws:// or wss:// (scheme in any case) with a host.
    static std::optional<WsUrl> parse(std::string_view url);

    bool host_is_ip() const;
    // host:port, an IPv6 literal in brackets.
    std::string authority() const;
    // Value of the Host header: the host, and the port when it is not the scheme's default.
    std::string host_header() const;
    // scheme://host:port/path, without the query (it may hold credentials).
    std::string redacted() const;
};

}  // namespace net
