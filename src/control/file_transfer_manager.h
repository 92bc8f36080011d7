#pragma once

// Receives the files viewers push, as series of FileChunk messages, into
// $HOME/Downloads/Vantrel. A file is created new under a free name (never over an existing
// entry, never through a link) and its chunks are appended as they arrive. At most 16
// transfers are open at once, and one that receives nothing for a minute is given up and its
// partial file removed; so is one whose write fails.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "control/file_receive_state.h"

class FileTransferManager {
  public:
    static constexpr size_t kMaxOpenTransfers = 16;
    static constexpr std::chrono::milliseconds kIdleLimit{60000};

    explicit FileTransferManager(std::chrono::milliseconds idle_limit = kIdleLimit);
    // Files still open are closed with what they hold.
    ~FileTransferManager();
    FileTransferManager(const FileTransferManager&) = delete;
    FileTransferManager& operator=(const FileTransferManager&) = delete;

    // One whole decrypted FileChunk message, type byte included. True when the chunk was taken
    // (written, or a later chunk of no open transfer); false when it is malformed or refused.
    // Called on the relay thread under the relay client's session lock, which is always taken
    // before this manager's.
    bool handle_chunk(const std::vector<uint8_t>& message);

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
    using Transfers = std::unordered_map<std::string, FileReceiveState>;

    static std::optional<Chunk> parse(const std::vector<uint8_t>& message);
    bool start_transfer(const Chunk& chunk);
    bool open_target(const Chunk& chunk, const std::string& file_name, FileReceiveState& state);
    bool append(const Chunk& chunk);
    void give_up(Transfers::iterator it);
    void reap_idle();

    std::mutex mutex_;
    Transfers transfers_;
    std::chrono::milliseconds idle_limit_;
    std::condition_variable reaper_wake_;
    bool stopping_ = false;
    std::thread reaper_;  // last: starts once everything above exists
};
