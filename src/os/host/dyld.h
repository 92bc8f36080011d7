#pragma once

// The running executable's own path.

#include <cstdint>

namespace os::dyld {

// Writes the path of the running executable, zero-terminated, into `buffer` of `*size` bytes
// and returns 0. When it does not fit, stores the size needed in `*size` and returns -1; also -1
// when the system does not say. Stand-in: the link /proc/self/exe, which the kernel keeps
// absolute and resolved.
int get_executable_path(char* buffer, uint32_t* size);

}  // namespace os::dyld
