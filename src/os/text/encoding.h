#pragma once

// Conversions between the text forms of the stand-in: UTF-8, which the agent uses everywhere,
// and ISO 8859-1, the X selection type STRING.

#include <optional>
#include <string>
#include <string_view>

namespace os::text {

bool is_valid_utf8(std::string_view bytes);

// The platform's string made from a C string: the bytes up to the first zero byte (all of them
// when there is none), read as UTF-8; none when they are not valid UTF-8.
std::optional<std::string> string_with_utf8(std::string_view bytes);

std::string latin1_to_utf8(std::string_view latin1);
// Characters beyond U+00FF have no ISO 8859-1 form and become '?'. `utf8` must be valid.
std::string utf8_to_latin1(std::string_view utf8);

}  // namespace os::text
