#include "os/keychain/keychain.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "os/posix/folder_lock.h"
#include "os/posix/unique_fd.h"

namespace os::keychain {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHeaderPrefix = "vantrel-keychain ";
constexpr const char* kHeader = "vantrel-keychain 1";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

using Items = std::map<std::string, std::string>;

using os::atomic_file::FolderLock;
using os::posix::UniqueFd;

// Long enough for another write to finish, short enough that a writer that is stopped does
// not hold up a set-up for long.
constexpr std::chrono::seconds kWriteLockWait{5};

fs::path home() {
    const char* value = std::getenv("HOME");
    return value != nullptr ? fs::path(value) : fs::path(".");
}

fs::path folder() {
    return home() / "Library" / "Keychains";
}

std::string error_text() {
    return std::strerror(errno);
}

std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

std::optional<std::string> from_hex(const std::string& text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hex_digit(text[i]);
        int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(high << 4 | low);
    }
    return out;
}

std::string serialize(const Items& items) {
    std::string out = std::string(kHeader) + "\n";
    for (const auto& [name, secret] : items) {
        out += to_hex(name) + " " + to_hex(secret) + "\n";
    }
    return out;
}

enum class ReadResult { Ok, Missing, Damaged, Newer, Failed };

// Ok with every item, or why the content cannot be taken as a whole: a store that we can read
// only in part must never be written back, since what we could not read would be lost.
ReadResult parse(const std::string& content, Items& items) {
    if (content.empty()) {
        items.clear();
        return ReadResult::Ok;  // no item that a write could lose
    }
    std::istringstream in(content);
    std::string line;
    std::getline(in, line);
    if (line != kHeader) {
        // Another version number: a later agent's format, which this one must leave alone.
        bool other_version =
            line.starts_with(kHeaderPrefix) && line.size() > std::string_view(kHeaderPrefix).size();
        return other_version ? ReadResult::Newer : ReadResult::Damaged;
    }
    Items parsed;
    while (std::getline(in, line)) {
        size_t space = line.find(' ');
        if (space == std::string::npos) {
            return ReadResult::Damaged;
        }
        auto name = from_hex(line.substr(0, space));
        auto secret = from_hex(line.substr(space + 1));
        if (!name || !secret) {
            return ReadResult::Damaged;
        }
        parsed[*name] = *secret;
    }
    items = std::move(parsed);
    return ReadResult::Ok;
}

// Only a regular file of ours, not a link, is read as the store; one that others may read is
// restricted first, as the folder is.
bool check_store_file(int fd, const fs::path& path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        spdlog::error("The secret store {} is not a file of this user", path.string());
        return false;
    }
    if ((info.st_mode & 077) != 0 && ::fchmod(fd, kFileMode) != 0) {
        spdlog::error("Cannot restrict the secret store {}: {}", path.string(), error_text());
        return false;
    }
    return true;
}

ReadResult read_store(const fs::path& path, Items& items) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            return ReadResult::Missing;
        }
        if (errno == ELOOP) {
            spdlog::error("The secret store {} is not a file of this user", path.string());
        } else {
            spdlog::error("Cannot read the secret store {}: {}", path.string(), error_text());
        }
        return ReadResult::Failed;
    }
    if (!check_store_file(fd.get(), path)) {
        return ReadResult::Failed;
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            spdlog::error("Cannot read the secret store {}: {}", path.string(), error_text());
            return ReadResult::Failed;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ReadResult result = parse(content, items);
    if (result == ReadResult::Damaged) {
        spdlog::error("The secret store {} is damaged; it is left as it is", path.string());
    } else if (result == ReadResult::Newer) {
        spdlog::error("The secret store {} was written by a newer version; it is left as it is",
                      path.string());
    }
    return result;
}

enum class FolderState { Ok, Missing, Failed };

// The folder must be a real directory of ours that only we can enter; a looser one is
// restricted.
FolderState check_folder(const fs::path& dir) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return FolderState::Missing;
        }
        spdlog::error("Cannot read the secret store folder {}: {}", dir.string(), error_text());
        return FolderState::Failed;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        spdlog::error("The secret store folder {} is not a folder of this user", dir.string());
        return FolderState::Failed;
    }
    if ((info.st_mode & 07777) != kFolderMode && ::chmod(dir.c_str(), kFolderMode) != 0) {
        spdlog::error("Cannot restrict the secret store folder {}: {}", dir.string(), error_text());
        return FolderState::Failed;
    }
    return FolderState::Ok;
}

bool prepare_folder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), kFolderMode) != 0 && errno != EEXIST) {
        spdlog::error("Cannot create the secret store folder {}: {}", dir.string(), error_text());
        return false;
    }
    return check_folder(dir) == FolderState::Ok;
}

bool write_all(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string temporary_prefix(const fs::path& path) {
    return path.filename().string() + ".";
}

// mkostemp's six characters.
bool is_temporary_suffix(std::string_view suffix) {
    return suffix.size() == 6 && std::all_of(suffix.begin(), suffix.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

bool is_temporary_copy(const fs::path& entry, const std::string& prefix) {
    std::string name = entry.filename().string();
    if (!name.starts_with(prefix) ||
        !is_temporary_suffix(std::string_view(name).substr(prefix.size()))) {
        return false;
    }
    struct stat info {};
    return ::lstat(entry.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           info.st_uid == ::geteuid();
}

// A write ended before its rename (a process killed there) leaves its copy of the store, with
// every secret in it, behind. Only for a holder of the folder's lock, which every writer holds
// from before it creates its copy until the copy is renamed or removed: any copy seen then is
// no live writer's.
void remove_stale_copies(const fs::path& path) {
    const std::string prefix = temporary_prefix(path);
    std::error_code ec;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (is_temporary_copy(it->path(), prefix) && ::unlink(it->path().c_str()) != 0) {
            spdlog::warn("Cannot remove a stale copy of the secret store {}: {}",
                         it->path().string(), error_text());
        }
    }
}

// Every read-modify-write of the store takes the folder's lock, so that one writer's item is
// not lost to another's rewrite and no copy in progress looks stale to another.
std::optional<FolderLock> lock_for_writing(const fs::path& path) {
    std::string failure;
    auto lock = FolderLock::acquire(path.parent_path().string(), kWriteLockWait, &failure);
    if (!lock) {
        spdlog::error("Cannot write the secret store {}: {}", path.string(), failure);
        return std::nullopt;
    }
    remove_stale_copies(path);
    return lock;
}

bool write_store(const fs::path& path, const Items& items) {
    // Named as remove_stale_copies expects.
    std::string pattern = path.string() + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));  // created with mode 0600
    if (!fd.valid()) {
        spdlog::error("Cannot write the secret store {}: {}", path.string(), error_text());
        return false;
    }
    bool written = ::fchmod(fd.get(), kFileMode) == 0 && write_all(fd.get(), serialize(items)) &&
                   ::fsync(fd.get()) == 0;
    written = fd.close() && written;
    if (!written || ::rename(name.data(), path.c_str()) != 0) {
        spdlog::error("Cannot write the secret store {}: {}", path.string(), error_text());
        ::unlink(name.data());
        return false;
    }
    // The rename is durable only once the folder's entry is on disk too.
    UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || ::fsync(dir.get()) != 0) {
        spdlog::error("Cannot sync the secret store folder {}: {}", path.parent_path().string(),
                      error_text());
        return false;
    }
    return true;
}

}  // namespace

fs::path store_path() {
    return folder() / "vantrel-agent.keychain";
}

bool store(const std::string& item, const std::string& secret) {
    fs::path path = store_path();
    if (!prepare_folder(path.parent_path())) {
        return false;
    }
    auto lock = lock_for_writing(path);
    if (!lock) {
        return false;
    }
    Items items;
    // Only a store read in full, or none, may be replaced: a store that cannot be read, or only
    // in part, still holds items (this agent's or a later one's) that a rewrite would lose.
    ReadResult read = read_store(path, items);
    if (read != ReadResult::Ok && read != ReadResult::Missing) {
        return false;
    }
    items[item] = secret;
    return write_store(path, items);
}

bool remove_items(const std::function<bool(const std::string& item)>& unwanted) {
    fs::path path = store_path();
    FolderState folder_state = check_folder(path.parent_path());
    if (folder_state == FolderState::Missing) {
        return true;
    }
    if (folder_state != FolderState::Ok) {
        return false;
    }
    auto lock = lock_for_writing(path);
    if (!lock) {
        return false;
    }
    Items items;
    ReadResult read = read_store(path, items);
    if (read == ReadResult::Missing) {
        return true;
    }
    if (read != ReadResult::Ok) {
        return false;  // as for store: what could not be read must not be lost
    }
    size_t before = items.size();
    std::erase_if(items, [&](const auto& entry) { return unwanted(entry.first); });
    return items.size() == before || write_store(path, items);
}

std::optional<std::string> find(const std::string& item) {
    fs::path path = store_path();
    if (check_folder(path.parent_path()) != FolderState::Ok) {
        return std::nullopt;
    }
    // Not waited for: a writer that holds the lock cleans up itself.
    if (auto lock =
            FolderLock::acquire(path.parent_path().string(), std::chrono::milliseconds(0))) {
        remove_stale_copies(path);
    }
    Items items;
    if (read_store(path, items) != ReadResult::Ok) {
        return std::nullopt;
    }
    auto it = items.find(item);
    if (it == items.end()) {
        return std::nullopt;
    }
    return it->second;
}

}  // namespace os::keychain
