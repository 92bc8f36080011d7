#pragma once

// The facts a screen sample carries in the first dictionary of its attachment array.

#include <cstdint>

namespace os::sck {

enum class FrameStatus : int64_t {
    complete = 0,  // a new picture, in the sample's image buffer
    idle = 1,      // nothing changed since the last complete frame; no image buffer
    blank = 2,
    suspended = 3,
    started = 4,
    stopped = 5,
};

// The frame status, a `FrameStatus` value.
inline constexpr const char* frame_info_status = "frame.status";
// When the picture was taken, in nanoseconds of the steady clock.
inline constexpr const char* frame_info_display_time = "frame.display_time";

}  // namespace os::sck
