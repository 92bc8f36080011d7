/*
 * A fixed-window counter per limiter: take_slot grants up to burst_ slots in each window, and an
 * admission charges the source's own window first and then a parent's, which is first_ for one
 * attempt and shared_ from then on. A refused line is counted on whichever limiter refused it, and
 * a count reaches spdlog only alongside an admitted line or from the report calls.
 */
#include "transport/wire/log_rate_limiter.h"

#include <spdlog/spdlog.h>

LogRateLimiter::LogRateLimiter(size_t burst, Clock::duration window,
                               std::function<Clock::time_point()> now)
    : burst_(burst), window_(window), now_(std::move(now)) {}

LogRateLimiter LogRateLimiter::under(LogRateLimiter& shared, size_t burst, Clock::duration window,
                                     std::function<Clock::time_point()> now) {
    LogRateLimiter limiter(burst, window, std::move(now));
    limiter.shared_ = &shared;
    return limiter;
}

LogRateLimiter LogRateLimiter::under(LogRateLimiter& shared, LogRateLimiter& first, size_t burst,
                                     Clock::duration window,
                                     std::function<Clock::time_point()> now) {
    LogRateLimiter limiter = under(shared, burst, window, std::move(now));
    limiter.first_ = &first;
    return limiter;
}

// first_ is cleared on the first attempt whether or not that attempt is admitted, so only one
// attempt ever goes through the first-lines limiter.
LogRateLimiter* LogRateLimiter::take_parent() {
    LogRateLimiter* parent = first_ != nullptr ? first_ : shared_;
    first_ = nullptr;
    return parent;
}

// The window restarts at the call that finds it expired, not on a fixed grid: with burst 5 and a 1
// s window, calls at 0.0 to 0.4 s pass, one at 0.5 s is refused, and one at 1.2 s opens a window
// lasting to 2.2 s.
bool LogRateLimiter::take_slot() {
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
    return false;
}

bool LogRateLimiter::admit() {
    return admit_through(take_parent());
}

bool LogRateLimiter::admit_through(LogRateLimiter* parent) {
    if (!take_slot()) {
        ++left_out_;
        return false;
    }
    // When the parent refuses, this limiter's own slot is already spent; the refusal is counted on
    // the parent, not here.
    if (parent && !parent->take_slot()) {
        ++parent->left_out_;
        return false;
    }
    return true;
}

uint64_t LogRateLimiter::take_left_out() {
    const uint64_t count = left_out_;
    left_out_ = 0;
    return count;
}

bool LogRateLimiter::admit_line(std::string_view session, spdlog::level::level_enum level) {
    LogRateLimiter* parent = take_parent();
    if (!admit_through(parent)) {
        return false;
    }
    if (parent) {
        write_left_out(parent->take_left_out(), {}, level);
    }
    write_left_out(take_left_out(), session, level);
    return true;
}

void LogRateLimiter::report_left_out(std::string_view session, spdlog::level::level_enum level) {
    const uint64_t count = take_left_out();
    if (count == 0) {
        return;
    }
    if (shared_ && !shared_->take_slot()) {
        shared_->left_out_ += count;
        return;
    }
    write_left_out(count, session, level);
}

void LogRateLimiter::report_left_out_when_room(spdlog::level::level_enum level) {
    if (left_out_ == 0 || !take_slot() || (shared_ && !shared_->take_slot())) {
        return;
    }
    write_left_out(take_left_out(), {}, level);
}

void LogRateLimiter::write_left_out(uint64_t count, std::string_view session,
                                    spdlog::level::level_enum level) {
    if (count == 0) {
        return;
    }
    if (session.empty()) {
        spdlog::log(level, "Left out {} similar lines", count);
    } else {
        spdlog::log(level, "Left out {} similar lines for session {}", count, session);
    }
}
