#pragma once

// The values that describe a synthesised input event: its type, mouse button, scroll units,
// modifier flags, the source state it is made for and the tap it is posted to.

#include <cstdint>

namespace os::cg {

enum class EventType : uint32_t {
    null = 0,  // what `event_create` makes, until it is given a type
    left_mouse_down = 1,
    left_mouse_up = 2,
    right_mouse_down = 3,
    right_mouse_up = 4,
    mouse_moved = 5,
    left_mouse_dragged = 6,
    right_mouse_dragged = 7,
    key_down = 10,
    key_up = 11,
    flags_changed = 12,  // the held modifiers changed: the event carries the new flags
    scroll_wheel = 22,
    other_mouse_down = 25,
    other_mouse_up = 26,
    other_mouse_dragged = 27,
};

enum class MouseButton : uint32_t {
    left = 0,
    right = 1,
    center = 2,
};

// Only whole lines are offered: X scrolls by wheel clicks.
enum class ScrollEventUnit : uint32_t {
    line = 1,
};

enum class EventSourceStateId : int32_t {
    combined_session = 0,
    hid_system = 1,
};

// Only the HID tap, where events enter as if a device had produced them, is offered.
enum class EventTapLocation : uint32_t {
    hid = 0,
};

// A keyboard's key by position (US ANSI layout), independent of the character it produces.
using KeyCode = uint16_t;

// Modifier bits carried by an event.
using EventFlags = uint64_t;
inline constexpr EventFlags event_flag_mask_shift = 0x20000;
inline constexpr EventFlags event_flag_mask_control = 0x40000;
inline constexpr EventFlags event_flag_mask_alternate = 0x80000;
inline constexpr EventFlags event_flag_mask_command = 0x100000;

}  // namespace os::cg
