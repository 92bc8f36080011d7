#pragma once

#include <cstdint>

#include "transport/protocol.h"

// Posts viewers' mouse and keyboard events to the local system. Called on the relay thread,
// one event after another.
class IInputInjector {
  public:
    virtual ~IInputInjector() = default;
    // The captured display's size in pixels, given once at start-up.
    virtual void set_screen_size(uint32_t width, uint32_t height) = 0;
    virtual void inject(const vtl::InputEvent& event) = 0;
};
