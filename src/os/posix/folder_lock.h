#pragma once

// Taking turns over the files of one folder with other processes and threads: an advisory
// lock on the folder itself, so that no lock file is left beside the files. A holder that
// ends in any way, also killed, gives the lock up with its descriptors.

#include <chrono>
#include <optional>
#include <string>

namespace os::atomic_file {

class FolderLock {
  public:
    // Waits up to `wait` (zero: not at all) for the folder's lock. Nothing when the folder
    // cannot be opened or another holder keeps the lock past the wait; `failure` (when given)
    // then says which ("open: No such file or directory", "held by another process"). Any
    // thread; the holder is not let in twice, also not through a second FolderLock.
    static std::optional<FolderLock> acquire(const std::string& folder,
                                             std::chrono::milliseconds wait,
                                             std::string* failure = nullptr);

    ~FolderLock();
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    explicit FolderLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace os::atomic_file
