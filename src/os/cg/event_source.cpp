#include "os/cg/event_source.h"

#include "os/cg/xtest_event_tap.h"

namespace os::cg {

std::unique_ptr<EventSource> event_source_create(EventSourceStateId state) {
    return event_source_create(state, XTestEventTap::open());
}

std::unique_ptr<EventSource> event_source_create(EventSourceStateId state,
                                                 std::shared_ptr<EventTap> hid_tap) {
    return std::make_unique<EventSource>(state, std::move(hid_tap));
}

}  // namespace os::cg
