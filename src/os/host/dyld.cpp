#include "os/host/dyld.h"

#include <unistd.h>

#include <climits>
#include <cstring>

namespace os::dyld {

int get_executable_path(char* buffer, uint32_t* size) {
    char path[PATH_MAX + 1];
    ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
    // A link of PATH_MAX bytes may have been cut short.
    if (length <= 0 || length >= PATH_MAX) {
        return -1;
    }
    uint32_t needed = static_cast<uint32_t>(length) + 1;
    if (needed > *size) {
        *size = needed;
        return -1;
    }
    std::memcpy(buffer, path, static_cast<size_t>(length));
    buffer[length] = '\0';
    return 0;
}

}  // namespace os::dyld
