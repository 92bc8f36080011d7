#pragma once

// An event source: what events are made for and where posting them delivers them. A source
// made for the HID system state delivers to the X display named by $DISPLAY through an X
// connection of its own (see XTestEventTap); the connection lives as long as the source and the
// events made from it.
//
// Created on one thread and used to make and post events on one thread at a time.

#include <memory>

#include "os/cg/event_tap.h"
#include "os/cg/event_types.h"

namespace os::cg {

class EventSource {
  public:
    EventSource(EventSourceStateId state, std::shared_ptr<EventTap> hid_tap)
        : state_(state), hid_tap_(std::move(hid_tap)) {}

    EventSourceStateId state() const { return state_; }
    const std::shared_ptr<EventTap>& hid_tap() const { return hid_tap_; }

  private:
    EventSourceStateId state_;
    std::shared_ptr<EventTap> hid_tap_;
};

// A source whose events reach the display's input stream; never none here (without a display
// or without XTEST its events are dropped when posted).
std::unique_ptr<EventSource> event_source_create(EventSourceStateId state);
// A source whose events go to `hid_tap` in place of the display's input stream.
std::unique_ptr<EventSource> event_source_create(EventSourceStateId state,
                                                 std::shared_ptr<EventTap> hid_tap);

}  // namespace os::cg
