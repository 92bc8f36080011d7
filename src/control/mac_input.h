#pragma once

// Viewers' mouse and keyboard events posted to the host's input stream, as if a local device had
// produced them. Pointer positions (0..65535 across the screen) map onto the main display; keys
// go through the virtual-key map; modifier keys post nothing and change the flags that every
// later event carries. The held modifiers and buttons are shared by all viewers.
//
// What a viewer's events hold down (keys, buttons, modifiers) is remembered with the session
// that pressed it, and let go of when that session ends (`release_session`), when every viewer
// is cut off (`release_all`) and when the injector goes: a viewer that leaves cannot leave a
// key repeating or a button held on the host.
//
// Made and given the screen size on one thread; `inject`, `release_session` and `release_all`
// are then called on one thread at a time (the relay thread; `inject` under the relay
// client's session lock), so it has no lock of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/held_input.h"
#include "control/input_injector.h"

namespace os::cg {
class EventTap;
}

class MacInput : public IInputInjector {
  public:
    MacInput();
    // Events go to `hid_tap` in place of the host's input stream.
    explicit MacInput(std::shared_ptr<os::cg::EventTap> hid_tap);
    // Lets go of everything viewers' events still hold down.
    ~MacInput() override;
    MacInput(const MacInput&) = delete;
    MacInput& operator=(const MacInput&) = delete;

    void set_screen_size(uint32_t width, uint32_t height) override;
    void inject(const std::string& session_id, const vtl::InputEvent& event) override;
    void release_session(const std::string& session_id) override;
    void release_all() override;

  private:
    struct Impl;
    void inject_mouse(const std::string& session_id, const vtl::InputEvent& event);
    void inject_wheel(const vtl::InputEvent& event);
    void inject_key(const std::string& session_id, const vtl::InputEvent& event);
    void let_go(const std::vector<HeldInput::Item>& items);

    std::unique_ptr<Impl> impl_;
    uint32_t screen_width_ = 1920;
    uint32_t screen_height_ = 1080;
};
