#pragma once

// Receives the files viewers push, as series of FileChunk messages, into
// $HOME/Downloads/Vantrel. A transfer belongs to the session that sent its first chunk and to
// the name that chunk gave, so that two viewers' files of one name are two files. A file is
// created new under a free name (never over an existing entry, never through a link) and each
// chunk is appended when it comes at the offset of the bytes received so far. A file that does
// not arrive whole is removed, whatever ended its transfer: a chunk at another offset, a restart
// from offset 0 (which then starts the file over), a failed write, a minute without a byte, the
// end of the session that sent it, or the end of the manager.
// Each session may hold 16 transfers open, all sessions together 64, so that no viewer can keep
// the others from sending files.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "control/file_receive_state.h"

class FileTransferManager {
  public:
    static constexpr size_t kMaxOpenTransfersPerSession = 16;
    // Each open transfer holds a descriptor, and macOS gives a process 256 by default.
    static constexpr size_t kMaxOpenTransfers = 64;
    static constexpr std::chrono::milliseconds kIdleLimit{60000};

    explicit FileTransferManager(std::chrono::milliseconds idle_limit = kIdleLimit);
    // Transfers still open end, and their partial files are removed.
    ~FileTransferManager();
    FileTransferManager(const FileTransferManager&) = delete;
    FileTransferManager& operator=(const FileTransferManager&) = delete;

    // One whole decrypted FileChunk message, type byte included, from the viewer session
    // `session_id`. True when the chunk was taken (written, or a later chunk of no open
    // transfer); false when it is malformed or refused. Called on the relay thread under the
    // relay client's session lock, which is always taken before this manager's.
    bool handle_chunk(const std::string& session_id, const std::vector<uint8_t>& message);
    // The session has ended: its open transfers end at once and their partial files go.
    void end_session(const std::string& session_id);

    // The download folder, created when missing; throws a filesystem error when it cannot be.
    static std::string downloads_dir();

  private:
    struct Chunk {
        std::string name;
        uint64_t offset = 0;
        uint64_t total_size = 0;
        const uint8_t* data = nullptr;
        uint32_t data_len = 0;
    };
    // The session, then the name field as sent.
    using TransferKey = std::pair<std::string, std::string>;
    using Transfers = std::map<TransferKey, FileReceiveState>;

    static std::optional<Chunk> parse(const std::vector<uint8_t>& message);
    bool start_transfer(const std::string& session_id, const Chunk& chunk);
    bool has_room(const std::string& session_id, const Chunk& chunk) const;
    bool open_target(const Chunk& chunk, const std::string& file_name, FileReceiveState& state);
    bool append(const std::string& session_id, const Chunk& chunk);
    bool fail_write(Transfers::iterator it);
    // Ends an open transfer before its file is whole, saying why, and removes the file.
    void abandon(Transfers::iterator it, std::string_view why);
    static std::string remove_partial(FileReceiveState& state);
    void reap_idle();

    std::mutex mutex_;
    Transfers transfers_;
    std::chrono::milliseconds idle_limit_;
    std::condition_variable reaper_wake_;
    bool stopping_ = false;
    std::thread reaper_;  // last: starts once everything above exists
};
