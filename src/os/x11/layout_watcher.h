#pragma once

// Tells when the layout of a screen may have changed: its size, or a monitor's mode or place
// (RandR screen, CRTC and output notifications), or the monitors that clients set or delete,
// of which the server tells only through a configure notification of the root window.
//
// Belongs to the thread that owns its connection; events read there are offered to it through
// `handle_event`. A server without RandR never reports a change.

#include <memory>
#include <vector>

union _XEvent;

namespace os::x11 {

class Connection;

class LayoutWatcher {
  public:
    // Watches the screen whose root window is `root`.
    static std::unique_ptr<LayoutWatcher> create(Connection& connection, unsigned long root);
    // Watches every screen of the connection.
    static std::unique_ptr<LayoutWatcher> create(Connection& connection);
    LayoutWatcher(const LayoutWatcher&) = delete;
    LayoutWatcher& operator=(const LayoutWatcher&) = delete;

    // True when the event was this watcher's.
    bool handle_event(_XEvent& event);
    // The layout may have changed since the last take.
    bool take();

  private:
    LayoutWatcher() = default;
    void select(Connection& connection, unsigned long root);

    int event_base_ = -1;  // -1: no RandR
    std::vector<unsigned long> roots_;
    bool changed_ = false;
};

}  // namespace os::x11
