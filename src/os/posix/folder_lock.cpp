#include "os/posix/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace os::atomic_file {

namespace {

constexpr std::chrono::milliseconds kRetryInterval{10};

}  // namespace

std::optional<FolderLock> FolderLock::acquire(const std::string& folder,
                                              std::chrono::milliseconds wait,
                                              std::string* failure) {
    auto fail = [&](std::string reason) -> std::optional<FolderLock> {
        if (failure != nullptr) {
            *failure = std::move(reason);
        }
        return std::nullopt;
    };
    // Read access is enough for the lock, so a folder the user may not write is locked too.
    FolderLock lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (lock.fd_ < 0) {
        return fail(std::string("open: ") + std::strerror(errno));
    }
    auto deadline = std::chrono::steady_clock::now() + wait;
    // Polled rather than blocking, so that a holder that never lets go (a stopped process)
    // cannot hold us for longer than the wait.
    while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return fail(std::string("lock: ") + std::strerror(errno));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail("held by another process");
        }
        std::this_thread::sleep_for(kRetryInterval);
    }
    return lock;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) {
        ::close(fd_);  // gives the lock up
    }
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

}  // namespace os::atomic_file
