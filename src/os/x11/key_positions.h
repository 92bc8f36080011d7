#pragma once

// Key positions of the US (ANSI) keyboard, from the positional key codes synthesised events
// carry to X keycodes. The X keycode names the same physical key (its evdev code + 8), not a
// character: the server's active layout decides what the key types, as on a real keyboard.

#include <cstdint>
#include <optional>

namespace os::x11 {

// The X keycode of the key at this position; none for a position without a key here.
std::optional<uint8_t> keycode_at_position(uint16_t key_code);

}  // namespace os::x11
