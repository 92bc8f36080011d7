#pragma once

// Keeps lines that a peer can cause at will from flooding the log: at most `burst` lines per
// window are let through; the rest are counted, and the count is handed out once, to be
// written as one line before the next line let through or when the source goes away.
//
// Not thread-safe: the owner serialises the calls (the session lock, or the relay thread).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

class LogRateLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kDefaultBurst = 5;
    static constexpr Clock::duration kDefaultWindow = std::chrono::seconds(1);

    explicit LogRateLimiter(
        size_t burst = kDefaultBurst, Clock::duration window = kDefaultWindow,
        std::function<Clock::time_point()> now = [] { return Clock::now(); });

    // True when one more line may be written now; false counts it as left out.
    bool admit();
    // The lines left out since the count was last taken (0 when none), and starts it over.
    uint64_t take_left_out();

  private:
    size_t burst_;
    Clock::duration window_;
    std::function<Clock::time_point()> now_;
    bool started_ = false;
    Clock::time_point window_start_{};
    size_t admitted_ = 0;
    uint64_t left_out_ = 0;
};
