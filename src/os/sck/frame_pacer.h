#pragma once

// When the screen stream may deliver the next change: at once, provided the minimum frame
// interval allows it, otherwise at the moment it does.
//
// Every frame has a place on a grid of intervals: the time it went out, or one interval after
// the place of the frame before when it went out sooner than that. A change may go out as soon
// as the previous frame's place, so one frame of each interval may come early, and never
// sooner than half an interval after the previous frame. No more than one frame per interval
// goes out on average, yet a painter at exactly the stream's rate, whatever its phase against
// an earlier frame and however its frames come a little early or late, has each of them
// delivered the moment it is painted: one frame out of step (the first picture of the stream,
// a pointer move) costs at most one held change, never a lasting delay.
//
// Plain arithmetic on the times it is given; used by the capture thread alone.

#include <chrono>

namespace os::sck {

class FramePacer {
  public:
    using Clock = std::chrono::steady_clock;

    explicit FramePacer(std::chrono::nanoseconds interval);

    // The earliest time the next frame may go out; the clock's earliest time before the first
    // frame and after `restart`.
    Clock::time_point earliest() const;
    // A frame went out at `at`.
    void delivered(Clock::time_point at);
    // When the last frame went out; the clock's epoch before the first.
    Clock::time_point last() const { return last_; }
    // The next frame goes out at once, as the first one did.
    void restart();

  private:
    std::chrono::nanoseconds interval_;
    bool started_ = false;
    // The last frame's place on the grid, and when it went out.
    Clock::time_point place_;
    Clock::time_point last_;
};

}  // namespace os::sck
