#include "control/received_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

ReceivedFile::~ReceivedFile() {
    close();
}

ReceivedFile::ReceivedFile(ReceivedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), device_(other.device_), inode_(other.inode_) {}

ReceivedFile& ReceivedFile::operator=(ReceivedFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        device_ = other.device_;
        inode_ = other.inode_;
    }
    return *this;
}

bool ReceivedFile::create(const std::string& path) {
    close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        return false;
    }
    struct stat info;
    if (fstat(fd_, &info) == 0) {
        device_ = info.st_dev;
        inode_ = info.st_ino;
    }
    return true;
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

bool ReceivedFile::discard(const std::string& path) {
    close();
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT;  // gone already
    }
    if (info.st_dev != device_ || info.st_ino != inode_) {
        return true;  // not ours any more: left alone
    }
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}
