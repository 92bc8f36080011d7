/*
 * Closing swaps in -1 first, so each descriptor is closed at most once.
 */
#include "os/posix/unique_fd.h"

#include <unistd.h>

#include <utility>

namespace os::posix {

UniqueFd::~UniqueFd() {
    close();
}

bool UniqueFd::close() {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
}

}  // namespace os::posix
