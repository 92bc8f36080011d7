#pragma once

// URLs as the workspace opens them.

#include <optional>
#include <string>
#include <string_view>

namespace os::url {

struct Url {
    std::string text;    // as given: a valid URL is never rewritten
    std::string scheme;  // empty for a relative reference
};

// The text as a URL (an absolute URL or a relative reference), or none when it is not a valid
// one: it has characters a URL may not hold (spaces, controls, non-ASCII), a malformed
// percent escape, or a malformed scheme. The empty text is no URL.
std::optional<Url> parse(std::string_view text);

}  // namespace os::url
