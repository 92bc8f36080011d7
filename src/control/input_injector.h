#pragma once

#include <cstdint>
#include <string>

#include "transport/wire/protocol.h"

// Posts viewers' mouse and keyboard events to the local system. Called on the relay thread,
// one call after another.
class IInputInjector {
  public:
    virtual ~IInputInjector() = default;
    // The captured display's size in pixels, given once at start-up.
    virtual void set_screen_size(uint32_t width, uint32_t height) = 0;
    // One event from the viewer of `session_id`.
    virtual void inject(const std::string& session_id, const vtl::InputEvent& event) = 0;
    // Lets go of the keys, buttons and modifiers that the session's events hold down and no
    // other session's do: the session has ended, or its viewer can no longer let go itself.
    virtual void release_session(const std::string& session_id) = 0;
    // Lets go of everything that viewers' events hold down.
    virtual void release_all() = 0;
};
