#include "control/mac_input.h"

#include <spdlog/spdlog.h>

#include <cmath>

#include "control/vk_map.h"
#include "os/cg/ax_trust.h"
#include "os/cg/display.h"
#include "os/cg/event.h"
#include "os/cg/event_source.h"

struct MacInput::Impl {
    std::unique_ptr<os::cg::EventSource> source;
    os::cg::EventFlags flags = 0;
    bool left_down = false;
    bool right_down = false;
    bool middle_down = false;
    // What viewers' events hold down, by session; and where the last mouse event was, for
    // letting go of a button without moving the pointer.
    HeldInput held;
    os::cg::Point pointer;
};

namespace {

using os::cg::EventType;
using os::cg::MouseButton;
using vtl::InputEventType;

constexpr double kPositionRange = 65535.0;
constexpr int32_t kWheelNotch = 120;
constexpr int32_t kLinesPerNotch = 3;

// The main display's bounds are read anew for every event: the layout may have changed.
os::cg::Point map_point(const vtl::InputEvent& event) {
    os::cg::Rect bounds = os::cg::display_bounds(os::cg::main_display_id());
    return {
        std::fma(static_cast<double>(event.x) / kPositionRange, bounds.size.width, bounds.origin.x),
        std::fma(static_cast<double>(event.y) / kPositionRange, bounds.size.height,
                 bounds.origin.y)};
}

int32_t wheel_lines(int16_t delta) {
    int32_t lines = (static_cast<int32_t>(delta) / kWheelNotch) * kLinesPerNotch;
    if (lines == 0 && delta != 0) {
        lines = delta > 0 ? 1 : -1;
    }
    return lines;
}

// The event carries exactly the held modifiers, whatever the system put there.
void post(std::unique_ptr<os::cg::Event> event, os::cg::EventFlags flags) {
    if (!event) {
        return;
    }
    os::cg::event_set_flags(*event, flags);
    os::cg::event_post(os::cg::EventTapLocation::hid, *event);
}

}  // namespace

MacInput::MacInput() : MacInput(nullptr) {}

MacInput::MacInput(std::shared_ptr<os::cg::EventTap> hid_tap) {
    impl_ = std::make_unique<Impl>();
    auto state = os::cg::EventSourceStateId::hid_system;
    impl_->source = hid_tap ? os::cg::event_source_create(state, std::move(hid_tap))
                            : os::cg::event_source_create(state);
    if (!os::ax::is_process_trusted()) {
        os::ax::is_process_trusted_with_options({.prompt = true});
        // clang-format off
        spdlog::warn("Accessibility permission not granted; input injection will not work until enabled in System Settings > Privacy & Security > Accessibility.");
        // clang-format on
    }
}

MacInput::~MacInput() {
    release_all();
}

void MacInput::set_screen_size(uint32_t width, uint32_t height) {
    screen_width_ = width;
    screen_height_ = height;
}

void MacInput::inject(const std::string& session_id, const vtl::InputEvent& event) {
    if (!impl_) {
        return;
    }
    switch (static_cast<InputEventType>(event.type)) {
        case InputEventType::MouseMove:
        case InputEventType::MouseDown:
        case InputEventType::MouseUp:
            inject_mouse(session_id, event);
            break;
        case InputEventType::MouseWheel:
            inject_wheel(event);
            break;
        case InputEventType::KeyDown:
        case InputEventType::KeyUp:
            inject_key(session_id, event);
            break;
        default:
            break;
    }
}

void MacInput::release_session(const std::string& session_id) {
    if (impl_) {
        let_go(impl_->held.end_session(session_id));
    }
}

void MacInput::release_all() {
    if (impl_) {
        let_go(impl_->held.take_all());
    }
}

// Modifiers first, so that the keys' and buttons' releases carry only what is still held. The
// modifiers let go of are told at once: a key another viewer holds repeats on the host, and
// without an event the host would go on holding them for its repeats until the next one.
void MacInput::let_go(const std::vector<HeldInput::Item>& items) {
    const os::cg::EventFlags before = impl_->flags;
    for (const HeldInput::Item& item : items) {
        if (item.kind == HeldInput::Kind::modifier) {
            impl_->flags &= ~item.code;
        }
    }
    if (impl_->flags != before) {
        auto event = os::cg::event_create(impl_->source.get());
        if (event) {
            os::cg::event_set_type(*event, EventType::flags_changed);
        }
        post(std::move(event), impl_->flags);
    }
    for (const HeldInput::Item& item : items) {
        if (item.kind == HeldInput::Kind::key) {
            post(os::cg::event_create_keyboard_event(
                     impl_->source.get(), static_cast<os::cg::KeyCode>(item.code), false),
                 impl_->flags);
        } else if (item.kind == HeldInput::Kind::button) {
            auto button = static_cast<MouseButton>(item.code);
            EventType type = EventType::left_mouse_up;
            if (button == MouseButton::right) {
                type = EventType::right_mouse_up;
                impl_->right_down = false;
            } else if (button == MouseButton::center) {
                type = EventType::other_mouse_up;
                impl_->middle_down = false;
            } else {
                impl_->left_down = false;
            }
            post(
                os::cg::event_create_mouse_event(impl_->source.get(), type, impl_->pointer, button),
                impl_->flags);
        }
    }
}

void MacInput::inject_mouse(const std::string& session_id, const vtl::InputEvent& event) {
    EventType type = EventType::mouse_moved;
    MouseButton button = MouseButton::left;
    auto kind = static_cast<InputEventType>(event.type);
    if (kind == InputEventType::MouseMove) {
        if (impl_->left_down) {
            type = EventType::left_mouse_dragged;
        } else if (impl_->right_down) {
            type = EventType::right_mouse_dragged;
            button = MouseButton::right;
        } else if (impl_->middle_down) {
            type = EventType::other_mouse_dragged;
            button = MouseButton::center;
        }
    } else {
        bool down = kind == InputEventType::MouseDown;
        if (event.button == 1) {
            type = down ? EventType::other_mouse_down : EventType::other_mouse_up;
            button = MouseButton::center;
            impl_->middle_down = down;
        } else if (event.button == 2) {
            type = down ? EventType::right_mouse_down : EventType::right_mouse_up;
            button = MouseButton::right;
            impl_->right_down = down;
        } else {
            type = down ? EventType::left_mouse_down : EventType::left_mouse_up;
            impl_->left_down = down;
        }
        HeldInput::Item item{HeldInput::Kind::button, static_cast<uint64_t>(button)};
        if (down) {
            impl_->held.press(session_id, item);
        } else {
            impl_->held.release(item);
        }
    }
    impl_->pointer = map_point(event);
    post(os::cg::event_create_mouse_event(impl_->source.get(), type, impl_->pointer, button),
         impl_->flags);
}

void MacInput::inject_wheel(const vtl::InputEvent& event) {
    post(os::cg::event_create_scroll_wheel_event(impl_->source.get(), os::cg::ScrollEventUnit::line,
                                                 1, wheel_lines(event.wheel_delta)),
         impl_->flags);
}

void MacInput::inject_key(const std::string& session_id, const vtl::InputEvent& event) {
    bool down = static_cast<InputEventType>(event.type) == InputEventType::KeyDown;
    uint64_t mask = vk_modifier_mask(event.vk);
    if (mask != 0) {
        HeldInput::Item item{HeldInput::Kind::modifier, mask};
        if (down) {
            impl_->flags |= mask;
            impl_->held.press(session_id, item);
        } else {
            impl_->flags &= ~mask;
            impl_->held.release(item);
        }
        return;
    }
    uint16_t key_code = 0;
    if (!vk_to_mac_keycode(event.vk, key_code)) {
        return;
    }
    HeldInput::Item item{HeldInput::Kind::key, key_code};
    if (down) {
        impl_->held.press(session_id, item);
    } else {
        impl_->held.release(item);
    }
    post(os::cg::event_create_keyboard_event(impl_->source.get(), key_code, down), impl_->flags);
}
