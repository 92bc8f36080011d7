#pragma once

// A file being received, created new: never over an existing entry of any kind, never through
// a symbolic link. Closed on destruction.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

class ReceivedFile {
  public:
    ReceivedFile() = default;
    ~ReceivedFile();
    ReceivedFile(ReceivedFile&& other) noexcept;
    ReceivedFile& operator=(ReceivedFile&& other) noexcept;
    ReceivedFile(const ReceivedFile&) = delete;
    ReceivedFile& operator=(const ReceivedFile&) = delete;

    // Creates `path` for writing (mode 0644 under the umask); on failure the file stays closed
    // and errno tells why (EEXIST: the name is taken).
    bool create(const std::string& path);
    bool is_open() const { return fd_ >= 0; }
    // Writes all bytes; false (errno set) when the system took fewer.
    bool write(const uint8_t* data, size_t length);
    // False (errno set) when the system reports that written data was lost.
    bool close();
    // Closes the file and removes `path`, the name it was created under, unless something
    // else has taken that name since (the person at the host may have moved the partial file
    // and put another in its place). False (errno set) when a file of ours stays there.
    bool discard(const std::string& path);

  private:
    int fd_ = -1;
    // Which file `create` made, to recognise it by when it is discarded.
    dev_t device_ = 0;
    ino_t inode_ = 0;
};
