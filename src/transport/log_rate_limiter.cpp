/*
 * Counts admitted lines per window and restarts the window at the first call after it has elapsed,
 * so windows start with traffic rather than on a fixed grid. Left-out lines accumulate across
 * windows until they are taken.
 */
#include "transport/log_rate_limiter.h"

LogRateLimiter::LogRateLimiter(size_t burst, Clock::duration window,
                               std::function<Clock::time_point()> now)
    : burst_(burst), window_(window), now_(std::move(now)) {}

bool LogRateLimiter::admit() {
    const auto now = now_();
    if (!started_ || now - window_start_ >= window_) {
        started_ = true;
        window_start_ = now;
        admitted_ = 0;
    }
    if (admitted_ < burst_) {
        ++admitted_;
        return true;
    }
    ++left_out_;
    return false;
}

uint64_t LogRateLimiter::take_left_out() {
    const uint64_t count = left_out_;
    left_out_ = 0;
    return count;
}
