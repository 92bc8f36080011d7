#include "control/received_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

ReceivedFile::~ReceivedFile() {
    close();
}

ReceivedFile::ReceivedFile(ReceivedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ReceivedFile& ReceivedFile::operator=(ReceivedFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool ReceivedFile::create(const std::string& path) {
    close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    return fd_ >= 0;
}

bool ReceivedFile::write(const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd_, data, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool ReceivedFile::close() {
    if (fd_ < 0) {
        return true;
    }
    // Linux releases the descriptor even when close fails; it is never retried.
    int result = ::close(std::exchange(fd_, -1));
    return result == 0 || errno == EINTR;
}
