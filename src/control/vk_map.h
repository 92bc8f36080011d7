#pragma once

// Viewers' Windows virtual-key codes, translated for the input injector. Pure; callable from any
// thread.

#include <cstdint>

// For a supported non-modifier key: writes its positional key code (US ANSI layout) into
// `mac_keycode` and returns true. Otherwise returns false and leaves `mac_keycode` as it was.
bool vk_to_mac_keycode(uint16_t vk, uint16_t& mac_keycode);

// The event-flag bit a modifier key holds; 0 for every other key (Caps Lock included).
uint64_t vk_modifier_mask(uint16_t vk);
