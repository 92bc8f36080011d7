#include "core/screen_activity.h"

#include <algorithm>

ScreenActivity::ScreenActivity(std::chrono::nanoseconds frame_interval)
    : interval_(frame_interval) {}

void ScreenActivity::changed(Clock::time_point at) {
    if (started_) {
        const auto gap = std::max(Clock::duration::zero(), at - last_);
        if (gap > kLongestRhythm) {
            gaps_seen_ = 0;  // a pause: whatever comes next has a rhythm of its own
        } else {
            gaps_[gaps_seen_ % gaps_.size()] = gap;
            ++gaps_seen_;
        }
    }
    last_ = started_ ? std::max(last_, at) : at;
    started_ = true;
}

ScreenActivity::Clock::time_point ScreenActivity::still_from() const {
    if (!started_) {
        return Clock::time_point::max();
    }
    const size_t known = std::min(gaps_seen_, gaps_.size());
    Clock::duration rhythm = Clock::duration::zero();
    for (size_t i = 0; i < known; ++i) {
        rhythm = std::max(rhythm, gaps_[i]);
    }
    // A frame of a painter at the stream's rate comes within its interval, give or take what
    // the painter and the capture add: a few milliseconds at any rate.
    const auto lone = interval_ + std::min<Clock::duration>(interval_ / 2, kLateness);
    const auto wait = std::max<Clock::duration>(lone, 2 * rhythm);
    return last_ + wait;
}
