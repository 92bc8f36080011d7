/*
 * Replaces a file through a hidden temporary in the same folder. `write` creates the temporary
 * with mkostemp, sets its mode, writes, syncs and closes it, renames it over the target and then
 * syncs the folder, unlinking the temporary when any step fails. `remove_leftovers` deletes such
 * temporaries by the same prefix and suffix. Both functions derive the folder and the prefix
 * through the same helpers, so they agree on names.
 */
#include "os/posix/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "os/posix/unique_fd.h"

namespace os::atomic_file {

namespace {

namespace fs = std::filesystem;

using os::posix::UniqueFd;

// Loops because write may take only part of the data; a zero-byte write counts as failure, so the
// loop cannot spin without progress.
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
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) {
        ::fsync(fd.get());
    }
}

// mkostemp's six characters.
bool is_temporary_suffix(std::string_view suffix) {
    return suffix.size() == 6 && std::all_of(suffix.begin(), suffix.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

fs::path folder_of(const fs::path& target) {
    // A bare name such as "notes.txt" has an empty parent, so the current folder is used.
    return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

// For "notes.txt" this gives ".notes.txt.", to which write adds mkostemp's "XXXXXX".
std::string temporary_prefix(const fs::path& target) {
    return "." + target.filename().string() + ".";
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
    fs::path folder = folder_of(target);
    std::string temporary = (folder / (temporary_prefix(target) + "XXXXXX")).string();
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        return fail("create");
    }
    const char* step = nullptr;
    // mkostemp creates the file readable and writable by its owner only, so the requested mode is
    // set before any data goes in.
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
        // unlink may change errno; it is restored so that `failure` reports the step's own reason.
        int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return fail(step);
    }
    sync_folder(folder);
    return true;
}

void remove_leftovers(const std::string& path) {
    fs::path target(path);
    const std::string prefix = temporary_prefix(target);
    std::error_code ec;
    for (fs::directory_iterator it(folder_of(target), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code ignored;
        if (name.starts_with(prefix) &&
            is_temporary_suffix(std::string_view(name).substr(prefix.size())) &&
            it->is_regular_file(ignored) && !it->is_symlink(ignored)) {
            fs::remove(it->path(), ignored);
        }
    }
}

}  // namespace os::atomic_file
