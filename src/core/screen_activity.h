#pragma once

// When a screen that has been changing counts as still: once it has gone without a change for
// twice as long as its changes have lately come apart, and at least a frame interval and a bit. A
// painter slower than the stream (a video at 10 or 30 frames a second) leaves gaps between its
// frames in which the screen does not change; they are no still screen, and what the stream loop
// does for one (encoding the last picture again to refine it, pushing out held frames) would send
// the viewers pictures nobody painted. A change after a long pause, whose rhythm is not known
// yet, counts as still after the interval and a bit: a frame of a painter at the stream's rate,
// a little late, comes before then.
//
// Plain arithmetic on the times it is given; used by the agent thread alone.

#include <array>
#include <chrono>
#include <cstddef>

class ScreenActivity {
  public:
    using Clock = std::chrono::steady_clock;

    // Gaps longer than this are pauses, not the rhythm of a painter.
    static constexpr std::chrono::milliseconds kLongestRhythm{250};
    // How late a frame of a painter at the stream's rate may come: half an interval, at most this.
    static constexpr std::chrono::milliseconds kLateness{25};

    explicit ScreenActivity(std::chrono::nanoseconds frame_interval);

    // The screen changed at `at` (a new frame's arrival).
    void changed(Clock::time_point at);
    // From then on, without a further change, the screen is still; the clock's latest time
    // before the first change.
    Clock::time_point still_from() const;

  private:
    std::chrono::nanoseconds interval_;
    bool started_ = false;
    Clock::time_point last_;
    // The latest gaps between changes since the last pause, the rhythm's memory.
    std::array<Clock::duration, 4> gaps_{};
    size_t gaps_seen_ = 0;
};
