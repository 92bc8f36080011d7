#pragma once

#include <atomic>
#include <cstdint>

// Viewers' stream requests on their way from the relay thread to the stream loop. A writer
// stores the value before it raises the matching flag; the loop takes a flag with an exchange,
// so several requests between two iterations fold into the last one.
struct RequestFlags {
    explicit RequestFlags(uint32_t configured_bitrate_kbps)
        : target_bitrate_kbps(configured_bitrate_kbps) {}

    std::atomic<bool> mode_switch_requested{false};
    std::atomic<bool> bitrate_change_requested{false};
    std::atomic<int32_t> requested_mode{0};
    std::atomic<uint32_t> target_bitrate_kbps;
    int32_t current_mode = 0;  // the stream loop's own
    std::atomic<bool> opus_requested{false};
};
