#pragma once

// Keeps lines that a peer can cause at will from flooding the log: at most `burst` lines per
// window are let through; the rest are counted, and the count is written once, as the line
// "Left out {} similar lines", before the next line let through or when the source goes away.
//
// Where a peer can also make up new sources at will (sessions), each source's limiter shares
// one limiter of all of them: a line, and the count a source leaves when it goes, must pass
// both, so that a new source brings no new allowance. What the shared one refuses it counts
// and writes itself.
//
// A source's first line can pass a limiter of first lines in place of the shared one: then
// what other sources repeat cannot hide it, while new sources together are still bounded.
//
// Not thread-safe: the owner serialises the calls (the session lock, or the relay thread),
// also those of the limiters that share one.

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

class LogRateLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kDefaultBurst = 5;
    static constexpr Clock::duration kDefaultWindow = std::chrono::seconds(1);

    explicit LogRateLimiter(
        size_t burst = kDefaultBurst, Clock::duration window = kDefaultWindow,
        std::function<Clock::time_point()> now = [] { return Clock::now(); });
    // A source's limiter under `shared`, which must outlive it.
    static LogRateLimiter under(
        LogRateLimiter& shared, size_t burst = kDefaultBurst,
        Clock::duration window = kDefaultWindow,
        std::function<Clock::time_point()> now = [] { return Clock::now(); });
    // The same, but its first line passes `first` in place of `shared`; both must outlive it.
    static LogRateLimiter under(
        LogRateLimiter& shared, LogRateLimiter& first, size_t burst = kDefaultBurst,
        Clock::duration window = kDefaultWindow,
        std::function<Clock::time_point()> now = [] { return Clock::now(); });

    // True when one more line may be written now; false counts it as left out.
    bool admit();
    // The lines left out since the count was last taken (0 when none), and starts it over.
    uint64_t take_left_out();

    // `admit`, and when the line may be written, first the count of the lines left out
    // before it (" for session {}" added when `session` is not empty), at `level`: the level
    // of the lines counted, so that the count goes where they would have gone.
    bool admit_line(std::string_view session = {},
                    spdlog::level::level_enum level = spdlog::level::warn);
    // The line, formatted and written at `level` when `admit_line` lets it through at that same
    // level; so a line and the count of its kind cannot go to two levels. The arguments are
    // formatted only when the line is written (but evaluated in any case: keep them cheap).
    template <typename... Args>
    bool write(spdlog::level::level_enum level, spdlog::format_string_t<Args...> format,
               Args&&... args) {
        return write_for({}, level, format, std::forward<Args>(args)...);
    }
    // The same, with " for session {}" added to the count.
    template <typename... Args>
    bool write_for(std::string_view session, spdlog::level::level_enum level,
                   spdlog::format_string_t<Args...> format, Args&&... args) {
        if (!admit_line(session, level)) {
            return false;
        }
        spdlog::log(level, format, std::forward<Args>(args)...);
        return true;
    }
    // Writes the count, if any: the source goes away and no further line will bring it.
    // Under a shared limiter that has no room for the line, the count joins its count.
    void report_left_out(std::string_view session = {},
                         spdlog::level::level_enum level = spdlog::level::warn);
    // Writes the count, if any, when the window has room for one more line: once a flood has
    // ended its count comes out without waiting for another line of its kind.
    void report_left_out_when_room(spdlog::level::level_enum level = spdlog::level::warn);

  private:
    // The limiter of all sources that the next line must pass as well, if any.
    LogRateLimiter* take_parent();
    bool admit_through(LogRateLimiter* parent);
    bool take_slot();
    static void write_left_out(uint64_t count, std::string_view session,
                               spdlog::level::level_enum level);

    size_t burst_;
    Clock::duration window_;
    std::function<Clock::time_point()> now_;
    LogRateLimiter* shared_ = nullptr;
    LogRateLimiter* first_ = nullptr;  // until the first line
    bool started_ = false;
    Clock::time_point window_start_{};
    size_t admitted_ = 0;
    uint64_t left_out_ = 0;
};
