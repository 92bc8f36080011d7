#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "control/received_file.h"

// One open transfer of `FileTransferManager`.
struct FileReceiveState {
    std::string path;         // the file being written
    uint64_t total_size = 0;  // as the first chunk announced it
    uint64_t received = 0;    // bytes written so far
    ReceivedFile stream;
    std::chrono::steady_clock::time_point last_chunk;  // when bytes last came, or it started
    std::string session;  // the viewer session whose first chunk opened it
};
