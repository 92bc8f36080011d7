#pragma once

// One synthesised input event: a mouse event at a point, a vertical scroll of whole lines or a
// key going down or up, with the modifier flags it carries. Made by the creation functions
// below, given its flags, posted and released by its owner.
//
// An event keeps its source's tap alive; it may be posted from any one thread at a time.

#include <cstdint>
#include <memory>

#include "os/cg/event_source.h"
#include "os/cg/event_tap.h"
#include "os/cg/event_types.h"
#include "os/cg/geometry.h"

namespace os::cg {

class Event {
  public:
    struct Fields {
        EventType type = EventType::mouse_moved;
        Point location;
        MouseButton button = MouseButton::left;
        ScrollEventUnit scroll_units = ScrollEventUnit::line;
        uint32_t wheel_count = 0;
        int32_t wheel1 = 0;  // lines (or pixels) on the vertical wheel, positive away from the user
        KeyCode key_code = 0;
        EventFlags flags = 0;
    };

    // `tap`: where posting delivers the event; none for an event made without a source.
    Event(const Fields& fields, std::shared_ptr<EventTap> tap)
        : fields_(fields), tap_(std::move(tap)) {}

    EventType type() const { return fields_.type; }
    Point location() const { return fields_.location; }
    MouseButton button() const { return fields_.button; }
    ScrollEventUnit scroll_units() const { return fields_.scroll_units; }
    uint32_t wheel_count() const { return fields_.wheel_count; }
    int32_t wheel1() const { return fields_.wheel1; }
    KeyCode key_code() const { return fields_.key_code; }
    EventFlags flags() const { return fields_.flags; }
    const std::shared_ptr<EventTap>& tap() const { return tap_; }

    void set_flags(EventFlags flags) { fields_.flags = flags; }
    void set_type(EventType type) { fields_.type = type; }

  private:
    Fields fields_;
    std::shared_ptr<EventTap> tap_;
};

// `source` may be null: the event is then posted through a connection opened for it. Each
// returns none for a type that does not fit the call (a key type for a mouse event).
std::unique_ptr<Event> event_create_mouse_event(const EventSource* source, EventType type,
                                                Point location, MouseButton button);
std::unique_ptr<Event> event_create_scroll_wheel_event(const EventSource* source,
                                                       ScrollEventUnit units, uint32_t wheel_count,
                                                       int32_t wheel1);
std::unique_ptr<Event> event_create_keyboard_event(const EventSource* source, KeyCode key,
                                                   bool key_down);

// An event of type `EventType::null`, to be given its type and flags.
std::unique_ptr<Event> event_create(const EventSource* source);
void event_set_type(Event& event, EventType type);

// Replaces every modifier flag the event carries.
void event_set_flags(Event& event, EventFlags flags);

// Delivers the event to the input stream at `tap`. Returns once the event has been handed
// over; it never waits for the display to process it.
void event_post(EventTapLocation tap, const Event& event);

}  // namespace os::cg
