#pragma once

// The receiving end of posted events: where `event_post` delivers an event for its source.
//
// `post` is called on the thread that posts, one event at a time per tap; it must not keep a
// reference to the event beyond the call.

namespace os::cg {

class Event;

class EventTap {
  public:
    virtual ~EventTap() = default;
    virtual void post(const Event& event) = 0;
};

}  // namespace os::cg
