#pragma once

// Viewers' mouse and keyboard events posted to the host's input stream, as if a local device had
// produced them. Pointer positions (0..65535 across the screen) map onto the main display; keys
// go through the virtual-key map; modifier keys post nothing and change the flags that every
// later event carries. The held modifiers and buttons are shared by all viewers.
//
// Made and given the screen size on one thread; `inject` is then called on one thread at a time
// (the relay thread, under the relay client's session lock), so it has no lock of its own.

#include <cstdint>
#include <memory>

#include "control/input_injector.h"

namespace os::cg {
class EventTap;
}

class MacInput : public IInputInjector {
  public:
    MacInput();
    // Events go to `hid_tap` in place of the host's input stream.
    explicit MacInput(std::shared_ptr<os::cg::EventTap> hid_tap);
    ~MacInput() override;
    MacInput(const MacInput&) = delete;
    MacInput& operator=(const MacInput&) = delete;

    void set_screen_size(uint32_t width, uint32_t height) override;
    void inject(const vtl::InputEvent& event) override;

  private:
    struct Impl;
    void inject_mouse(const vtl::InputEvent& event);
    void inject_wheel(const vtl::InputEvent& event);
    void inject_key(const vtl::InputEvent& event);

    std::unique_ptr<Impl> impl_;
    uint32_t screen_width_ = 1920;
    uint32_t screen_height_ = 1080;
};
