/*
 * Grid arithmetic for the capture loop's pacing.
 */
#include "os/sck/frame_pacer.h"

#include <algorithm>

namespace os::sck {

FramePacer::FramePacer(std::chrono::nanoseconds interval) : interval_(interval) {}

FramePacer::Clock::time_point FramePacer::earliest() const {
    if (!started_) {
        return Clock::time_point::min();
    }
    // After place 116 and a frame at 110, interval 16: max(116, 118) = 118.
    return std::max(place_, last_ + interval_ / 2);
}

void FramePacer::delivered(Clock::time_point at) {
    // Interval 16, place 100, a frame at 110: place 116; at 140 instead: 140.
    place_ = started_ ? std::max(place_ + interval_, at) : at;
    last_ = at;
    started_ = true;
}

void FramePacer::restart() {
    started_ = false;
}

}  // namespace os::sck
