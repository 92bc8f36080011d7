#pragma once

#include <string>
#include <vector>

namespace test {

// The NULL-terminated pointer list exec and posix_spawn take. It points into `strings`, which
// must outlive it and not change.
std::vector<char*> pointers(std::vector<std::string>& strings);

// This process's environment with DISPLAY replaced by `display`; with an empty `display`, the
// environment as it is.
std::vector<std::string> environment_with_display(const std::string& display);

}  // namespace test
