#pragma once

// Screen capture as the stream loop sees it: the newest frame on demand, and the pointer state
// for captures that report it separately from the frames.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

// One captured frame. `data` holds `height` rows of `stride` bytes, top to bottom; each row
// starts with `width` pixels of 4 bytes (blue, green, red, alpha) and keeps any bytes after
// them as delivered.
struct CapturedFrame {
    std::vector<uint8_t> data;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;  // bytes per row, at least 4 × width
    // Monotonic clock reading (steady clock, microseconds) when the capture received the frame.
    int64_t capture_time_us = 0;
};

// The pointer as a capture may report it; `pixels` and the shape fields count only with
// `has_shape`.
struct CursorInfo {
    bool visible = false;
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t hotspot_x = 0;
    int32_t hotspot_y = 0;
    bool has_shape = false;
    std::vector<uint8_t> pixels;
};

// Called by one thread (the agent thread); not for concurrent callers.
class ICapture {
  public:
    virtual ~ICapture() {}

    // Starts capturing the display at `monitor_index` of the platform's list (the first one
    // when the index is out of range); true once frames are on their way.
    virtual bool initialize(uint32_t monitor_index) = 0;
    // `shutdown`, then `initialize` with the index.
    virtual bool switch_monitor(uint32_t monitor_index) = 0;
    // Stops capturing and frees the capture's state; does nothing when there is none.
    virtual void shutdown() = 0;
    // Stops the capture's work, for a time when nobody would see its frames, until `resume`; a
    // frame not yet taken stays. A capture that cannot pause goes on as before.
    virtual void pause() {}
    // Captures again after `pause`: the screen as it is then comes at once, also a still one.
    virtual void resume() {}
    // Never waits: the newest frame when one arrived since the last frame returned, otherwise
    // nothing. The frame is handed over: the capture keeps no copy of it.
    virtual std::optional<CapturedFrame> capture_frame() = 0;
    // Waits until a frame that `capture_frame` has not returned yet is there, or until
    // `deadline` on the steady clock; true when there is one. Takes nothing: `capture_frame`
    // still has to be asked for it.
    virtual bool wait_for_frame(std::chrono::steady_clock::time_point deadline) = 0;
    // Gives back a frame that `capture_frame` returned, once nobody reads its bytes any more,
    // so that its memory can hold a later frame instead of a new allocation.
    virtual void recycle_frame(CapturedFrame frame) = 0;
    virtual const CursorInfo& cursor_info() const = 0;
    virtual bool has_new_cursor() const = 0;
    virtual void clear_cursor_dirty() = 0;
    // The captured display's size in pixels; 0 before the first `initialize`.
    virtual uint32_t width() const = 0;
    virtual uint32_t height() const = 0;
};
