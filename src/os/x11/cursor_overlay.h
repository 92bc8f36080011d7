#pragma once

// The pointer's picture (XFIXES cursor image) and position, drawn into captured frames.
//
// Knows when a still screen needs a new frame for the pointer without asking the server: shape
// changes arrive as XFIXES cursor events and pointer motion as raw XInput 2 events. A warped
// pointer moves without any event: a refresh, made for every frame, asks for the position all
// the same, and between frames `look_for_warp` asks for it alone. Without XInput 2 every motion
// is found that way, as a warp is; a pointer that a refresh found moving stays pending, so that
// it is asked for again with the next frame, until a refresh finds it still. Belongs to the
// thread that owns its connection; events read there are offered to it through `handle_event`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/x11/area.h"

union _XEvent;

namespace os::x11 {

class Connection;

class CursorOverlay {
  public:
    // Whether raw motion events are asked for where the server has XInput 2; tests leave them
    // out to see the overlay as on a server without it.
    enum class MotionEvents { where_available, never };

    // None with the reason in `error` when the server has no XFIXES extension.
    static std::unique_ptr<CursorOverlay> create(
        Connection& connection, unsigned long root, std::string* error,
        MotionEvents motion_events = MotionEvents::where_available);
    CursorOverlay(const CursorOverlay&) = delete;
    CursorOverlay& operator=(const CursorOverlay&) = delete;

    // True when the event was this overlay's.
    bool handle_event(const _XEvent& event);
    // The pointer may have moved or changed shape since the last refresh.
    bool pending() const { return moved_ || reshaped_ || following_; }
    // Asks the server where the pointer is (one round trip); true, and pending, when it is not
    // where the last refresh found it.
    bool look_for_warp();
    // Reads what may have changed; true when the pointer's picture within `area` differs from
    // what the last refresh found.
    bool refresh(const Area& area);
    // Blends the pointer into a frame that shows `area` of the screen (32-bit BGRX rows).
    void draw(uint8_t* frame, size_t bytes_per_row, const Area& area) const;

  private:
    struct Shape {
        int width = 0;
        int height = 0;
        int hot_x = 0;
        int hot_y = 0;
        std::vector<uint32_t> argb;  // premultiplied, row by row
    };

    CursorOverlay(Connection& connection, unsigned long root);
    void select_motion();
    Area picture() const;
    struct Position {
        bool on_screen = false;
        int x = 0;
        int y = 0;
    };
    Position query_position() const;
    bool read_position();
    void read_shape();

    Connection& connection_;
    unsigned long root_;
    int fixes_event_base_ = 0;
    int xi_opcode_ = -1;  // -1: no XInput 2, motion is found only by asking for the position
    bool moved_ = true;
    bool reshaped_ = true;
    // Without XInput 2: the last refresh found the pointer moved within the area.
    bool following_ = false;
    bool on_screen_ = false;
    int x_ = 0;
    int y_ = 0;
    Shape shape_;
};

}  // namespace os::x11
