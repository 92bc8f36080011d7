#include "os/cg/event.h"

#include "os/cg/xtest_event_tap.h"

namespace os::cg {

namespace {

bool is_mouse_type(EventType type) {
    switch (type) {
        case EventType::left_mouse_down:
        case EventType::left_mouse_up:
        case EventType::right_mouse_down:
        case EventType::right_mouse_up:
        case EventType::mouse_moved:
        case EventType::left_mouse_dragged:
        case EventType::right_mouse_dragged:
        case EventType::other_mouse_down:
        case EventType::other_mouse_up:
        case EventType::other_mouse_dragged:
            return true;
        default:
            return false;
    }
}

std::unique_ptr<Event> make_event(const EventSource* source, const Event::Fields& fields) {
    return std::make_unique<Event>(fields, source != nullptr ? source->hid_tap() : nullptr);
}

}  // namespace

std::unique_ptr<Event> event_create_mouse_event(const EventSource* source, EventType type,
                                                Point location, MouseButton button) {
    if (!is_mouse_type(type)) {
        return nullptr;
    }
    Event::Fields fields;
    fields.type = type;
    fields.location = location;
    fields.button = button;
    return make_event(source, fields);
}

std::unique_ptr<Event> event_create_scroll_wheel_event(const EventSource* source,
                                                       ScrollEventUnit units, uint32_t wheel_count,
                                                       int32_t wheel1) {
    if (wheel_count < 1) {
        return nullptr;
    }
    Event::Fields fields;
    fields.type = EventType::scroll_wheel;
    fields.scroll_units = units;
    fields.wheel_count = wheel_count;
    fields.wheel1 = wheel1;
    return make_event(source, fields);
}

std::unique_ptr<Event> event_create_keyboard_event(const EventSource* source, KeyCode key,
                                                   bool key_down) {
    Event::Fields fields;
    fields.type = key_down ? EventType::key_down : EventType::key_up;
    fields.key_code = key;
    return make_event(source, fields);
}

std::unique_ptr<Event> event_create(const EventSource* source) {
    Event::Fields fields;
    fields.type = EventType::null;
    return make_event(source, fields);
}

void event_set_type(Event& event, EventType type) {
    event.set_type(type);
}

void event_set_flags(Event& event, EventFlags flags) {
    event.set_flags(flags);
}

void event_post(EventTapLocation, const Event& event) {
    if (event.tap()) {
        event.tap()->post(event);
        return;
    }
    if (auto tap = XTestEventTap::open()) {
        tap->post(event);
    }
}

}  // namespace os::cg
