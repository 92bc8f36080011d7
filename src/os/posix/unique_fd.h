#pragma once

// Owns one open descriptor and closes it when it goes, on every path out of the code that
// opened it.

namespace os::posix {

class UniqueFd {
  public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports whether the close itself succeeded: it may report a write that
    // failed late, which a file that must reach the disk cannot ignore.
    bool close();

  private:
    int fd_;
};

}  // namespace os::posix
