#include "os/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace os::atomic_file {

namespace {

namespace fs = std::filesystem;

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports whether the close itself succeeded (it may report late errors).
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The rename is made durable too, so that after a crash the folder names the new file.
void sync_folder(const fs::path& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) {
        ::fsync(fd.get());
    }
}

}  // namespace

bool write(const std::string& path, const std::string& data, mode_t mode, std::string* failure) {
    auto fail = [&](const char* step) {
        if (failure != nullptr) {
            *failure = std::string(step) + ": " + std::strerror(errno);
        }
        return false;
    };
    fs::path target(path);
    fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        return fail("create");
    }
    const char* step = nullptr;
    if (::fchmod(fd.get(), mode) != 0) {
        step = "mode";
    } else if (!write_all(fd.get(), data)) {
        step = "write";
    } else if (::fsync(fd.get()) != 0) {
        step = "sync";
    } else if (!fd.close()) {
        step = "close";
    } else if (::rename(temporary.c_str(), target.c_str()) != 0) {
        step = "rename";
    }
    if (step != nullptr) {
        int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return fail(step);
    }
    sync_folder(folder);
    return true;
}

}  // namespace os::atomic_file
