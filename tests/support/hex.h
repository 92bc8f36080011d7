#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test {

// Bytes from hexadecimal text; white space between digits is ignored ("0A 03 00").
std::vector<uint8_t> from_hex(std::string_view text);
// Upper-case hexadecimal, bytes separated by one space.
std::string to_hex(const std::vector<uint8_t>& bytes);

}  // namespace test
