/*
 * Receives files that viewer sessions send in chunks and writes them under Downloads/Vantrel in
 * the home directory. handle_chunk parses each message. A chunk at offset 0 opens a transfer after
 * checks on size, name, extension and the open-transfer limits, and every chunk, that first one
 * included, is appended in order to the file keyed by session and name. A transfer ends when its
 * announced size is reached. It is abandoned, and its partial file removed, on an out-of-order
 * chunk, a failed write, an exception, its session's end, a restart, idle time or shutdown. All
 * transfer state is guarded by mutex_, which the reaper thread shares to time out idle transfers.
 */
#include "control/file_transfer_manager.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "transport/wire/log_escape.h"

namespace {

using Clock = std::chrono::steady_clock;

// This is 2^31 bytes: a total of exactly this size is still accepted, and one byte more is
// rejected.
constexpr uint64_t kMaxFileSize = 0x80000000;  // 2 GiB
constexpr int kMaxNumberedName = 999;
// 1 type byte, 2 bytes of name length, 8 of offset, 8 of total size and 4 of data length make 23;
// the name sits between the length and the offset.
constexpr size_t kHeaderBytes = 23;  // type, name length, offset, total size, data length

// Entries are compared with the lowercased extension including its dot, so "Setup.EXE" is blocked
// as ".exe".
const std::unordered_set<std::string>& blocked_extensions() {
    static const std::unordered_set<std::string> kBlocked = {
        ".exe", ".dll", ".scr", ".com", ".bat", ".cmd", ".ps1", ".vbs", ".js",
        ".jse", ".msi", ".msp", ".cpl", ".lnk", ".hta", ".reg", ".jar"};
    return kBlocked;
}

// Little-endian: the value is built from the last byte down, so the bytes {0x34, 0x12} give
// 0x1234.
uint64_t read_le(const uint8_t* p, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = value << 8 | p[i];
    }
    return value;
}

struct SplitName {
    std::string stem;
    std::string extension;  // from the last dot on, when that dot does not open the name
};

// Examples: "archive.tar.gz" splits into "archive.tar" and ".gz"; ".bashrc" and ".." have no
// extension and stay whole as the stem.
SplitName split(const std::string& file_name) {
    size_t dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0 || file_name == "..") {
        return {file_name, {}};
    }
    return {file_name.substr(0, dot), file_name.substr(dot)};
}

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Number 0 gives the name unchanged; number 2 turns "report.pdf" into "report (2).pdf".
std::string candidate(const std::string& folder, const SplitName& name, int number) {
    if (number == 0) {
        return folder + "/" + name.stem + name.extension;
    }
    return folder + "/" + name.stem + " (" + std::to_string(number) + ")" + name.extension;
}

// Names and paths come from viewers, so they are escaped before they reach the log.
std::string shown(const std::string& text) {
    return escape_for_log(text);
}

}  // namespace

FileTransferManager::FileTransferManager(std::chrono::milliseconds idle_limit)
    : idle_limit_(idle_limit), reaper_([this] { reap_idle(); }) {}

// stopping_ is set under the lock so the reaper cannot miss the wake between its check and its
// wait. After the join, the remaining transfers are abandoned and their partial files removed.
FileTransferManager::~FileTransferManager() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    reaper_wake_.notify_all();
    reaper_.join();
    std::lock_guard lock(mutex_);
    while (!transfers_.empty()) {
        abandon(transfers_.begin(), "the agent is shutting down");
    }
}

// Falls back to the working directory when HOME is unset. Creating the folder on every call can
// throw, and handle_chunk's catch turns that into a failed transfer.
std::string FileTransferManager::downloads_dir() {
    const char* home = std::getenv("HOME");
    std::string base = home != nullptr ? home : ".";
    if (!base.empty() && base.back() != '/') {
        base += '/';
    }
    std::string folder = base + "Downloads/Vantrel";
    std::filesystem::create_directories(folder);
    return folder;
}

// The returned chunk's data points into message, so it is valid only while message lives. Each
// length is checked against the message size before the bytes it covers are read.
std::optional<FileTransferManager::Chunk> FileTransferManager::parse(
    const std::vector<uint8_t>& message) {
    if (message.size() < 3 || message[0] != 0x0B) {
        return std::nullopt;
    }
    const uint64_t name_len = read_le(&message[1], 2);
    if (message.size() < kHeaderBytes + name_len) {
        return std::nullopt;
    }
    const uint8_t* fields = message.data() + 3 + name_len;
    Chunk chunk;
    chunk.name.assign(reinterpret_cast<const char*>(message.data() + 3), name_len);
    chunk.offset = read_le(fields, 8);
    chunk.total_size = read_le(fields + 8, 8);
    chunk.data_len = static_cast<uint32_t>(read_le(fields + 16, 4));
    if (message.size() < kHeaderBytes + name_len + uint64_t{chunk.data_len}) {
        return std::nullopt;
    }
    chunk.data = fields + 20;
    return chunk;
}

bool FileTransferManager::handle_chunk(const std::string& session_id,
                                       const std::vector<uint8_t>& message) {
    std::optional<Chunk> chunk = parse(message);
    if (!chunk) {
        return false;
    }
    std::lock_guard lock(mutex_);
    // Any exception from starting or appending, such as a filesystem error, removes the partial
    // file when the transfer was already registered.
    try {
        return chunk->offset == 0 ? start_transfer(session_id, *chunk) : append(session_id, *chunk);
    } catch (const std::exception& e) {
        auto it = transfers_.find({session_id, chunk->name});
        if (it == transfers_.end()) {
            spdlog::error("File transfer {} failed: {}", shown(chunk->name), e.what());
            return false;
        }
        const std::string outcome = remove_partial(it->second);
        spdlog::error("File transfer {} failed: {}; {}", shown(chunk->name), e.what(), outcome);
        transfers_.erase(it);
        return false;
    }
}

void FileTransferManager::end_session(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        if (it->second.session == session_id) {
            // The post-increment moves the iterator past the entry before abandon erases it.
            abandon(it++, "its session ended");
        } else {
            ++it;
        }
    }
}

bool FileTransferManager::start_transfer(const std::string& session_id, const Chunk& chunk) {
    // The viewer has started this file over: what it sent before is not what it sends now.
    // A restart without bytes is no progress, or empty restarts would hold the slot for ever.
    std::optional<Clock::time_point> last_progress;
    if (auto existing = transfers_.find({session_id, chunk.name}); existing != transfers_.end()) {
        last_progress = existing->second.last_chunk;
        abandon(existing, "restarted from offset 0");
    }
    if (chunk.total_size > kMaxFileSize) {
        spdlog::warn("Rejecting file transfer {}: {} bytes exceeds cap", shown(chunk.name),
                     chunk.total_size);
        return false;
    }
    if (chunk.name.find('\0') != std::string::npos) {
        spdlog::warn("Rejecting file transfer {}: the name holds a zero byte", shown(chunk.name));
        return false;
    }
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole name is kept.
    std::string file_name = chunk.name.substr(chunk.name.rfind('/') + 1);
    if (blocked_extensions().count(lower_ascii(split(file_name).extension)) != 0) {
        spdlog::warn("Rejecting blocked file type: {}", shown(file_name));
        return false;
    }
    if (!has_room(session_id, chunk)) {
        return false;
    }
    FileReceiveState state;
    if (!open_target(chunk, file_name, state)) {
        return false;
    }
    state.total_size = chunk.total_size;
    state.last_chunk = last_progress.value_or(Clock::now());
    state.session = session_id;
    spdlog::info("File transfer started: {} ({} bytes)", shown(state.path), chunk.total_size);
    transfers_.emplace(TransferKey{session_id, chunk.name}, std::move(state));
    // Wakes the reaper, which may be waiting with no deadline, so that it counts this transfer's
    // idle limit.
    reaper_wake_.notify_all();
    // The first chunk's data is written through append like any other chunk's; a transfer
    // announcing 0 bytes completes and closes right here.
    return append(session_id, chunk);
}

bool FileTransferManager::has_room(const std::string& session_id, const Chunk& chunk) const {
    size_t of_session = 0;
    for (const auto& [name, state] : transfers_) {
        of_session += state.session == session_id ? 1 : 0;
    }
    // Both limits count only open transfers, so a finished or abandoned one frees its slot at
    // once.
    if (of_session >= kMaxOpenTransfersPerSession) {
        spdlog::warn("Rejecting file transfer {}: {} transfers of session {} are open already",
                     shown(chunk.name), of_session, shown(session_id));
        return false;
    }
    if (transfers_.size() >= kMaxOpenTransfers) {
        spdlog::warn("Rejecting file transfer {}: {} transfers are open already", shown(chunk.name),
                     transfers_.size());
        return false;
    }
    return true;
}

// Creates the file under the first free name: the name itself, then "stem (n).ext".
bool FileTransferManager::open_target(const Chunk& chunk, const std::string& file_name,
                                      FileReceiveState& state) {
    const std::string folder = downloads_dir();
    const SplitName name = split(file_name);
    for (int n = 0; n <= kMaxNumberedName; ++n) {
        state.path = candidate(folder, name, n);
        if (state.stream.create(state.path)) {
            return true;
        }
        // An empty name gives the folder's own path, which is a directory.
        if (errno != EEXIST && errno != EISDIR) {
            spdlog::error("Cannot open {} for writing", shown(state.path));
            return false;
        }
    }
    spdlog::warn("Rejecting file transfer {}: the name and all its numbered names are taken",
                 shown(chunk.name));
    return false;
}

// Called with mutex_ held. An unknown key returns true and writes nothing, so a chunk for a
// transfer that was already dropped is not an error.
bool FileTransferManager::append(const std::string& session_id, const Chunk& chunk) {
    auto it = transfers_.find({session_id, chunk.name});
    if (it == transfers_.end()) {
        return true;  // no open transfer: dropped
    }
    FileReceiveState& state = it->second;
    // A chunk sent again, or one after a gap, would leave the file with other bytes than the
    // viewer's; nothing tells which of its bytes are right, so the transfer ends.
    if (chunk.offset != state.received) {
        abandon(it, "a chunk came at offset " + std::to_string(chunk.offset) + " instead of " +
                        std::to_string(state.received));
        return false;
    }
    if (!state.stream.write(chunk.data, chunk.data_len)) {
        return fail_write(it);
    }
    state.received += chunk.data_len;
    // Only chunks that carry bytes reset the idle clock, so empty chunks cannot keep a transfer
    // alive.
    if (chunk.data_len > 0) {
        state.last_chunk = Clock::now();
    }
    // Once received reaches the announced total, the file is closed and the entry dropped; a
    // failed close still removes the file.
    if (state.received < state.total_size) {
        return true;
    }
    if (!state.stream.close()) {
        return fail_write(it);
    }
    spdlog::info("File transfer complete: {} ({} bytes)", shown(state.path), state.received);
    transfers_.erase(it);
    return true;
}

bool FileTransferManager::fail_write(Transfers::iterator it) {
    // errno is saved first because removing the partial file may overwrite it.
    const int error = errno;
    const std::string outcome = remove_partial(it->second);
    spdlog::error("Cannot write {}: {}; {}", shown(it->second.path), std::strerror(error), outcome);
    transfers_.erase(it);
    return false;
}

// The log uses state before erase invalidates it; callers hold mutex_.
void FileTransferManager::abandon(Transfers::iterator it, std::string_view why) {
    const FileReceiveState& state = it->second;
    const std::string outcome = remove_partial(it->second);
    spdlog::warn("File transfer abandoned: {} ({} of {} bytes), {}; {}", shown(state.path),
                 state.received, state.total_size, why, outcome);
    transfers_.erase(it);
}

// The file goes before the line that tells of it is written, so that whoever reads the line
// finds it gone.
std::string FileTransferManager::remove_partial(FileReceiveState& state) {
    if (state.stream.discard(state.path)) {
        return "partial file removed";
    }
    return std::string("partial file not removed: ") + std::strerror(errno);
}

// Runs on the reaper thread for the manager's whole life and holds mutex_ except while waiting.
// Each pass removes transfers whose last chunk is at least idle_limit_ old. It then sleeps until
// the earliest remaining deadline, or with no deadline when no transfer is open; a wake from
// start_transfer or the destructor just starts a new pass.
void FileTransferManager::reap_idle() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        auto now = Clock::now();
        auto next = Clock::time_point::max();
        for (auto it = transfers_.begin(); it != transfers_.end();) {
            auto idle_until = it->second.last_chunk + idle_limit_;
            if (idle_until > now) {
                next = std::min(next, idle_until);
                ++it;
                continue;
            }
            const std::string outcome = remove_partial(it->second);
            spdlog::warn("File transfer timed out: {} ({} of {} bytes); {}", shown(it->second.path),
                         it->second.received, it->second.total_size, outcome);
            // The post-increment keeps the loop iterator valid across the erase.
            transfers_.erase(it++);
        }
        if (next == Clock::time_point::max()) {
            reaper_wake_.wait(lock);
        } else {
            reaper_wake_.wait_until(lock, next);
        }
    }
}
