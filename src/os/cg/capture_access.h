#pragma once

// Whether this process may record the screen. An X server has no such permission: access is
// granted exactly when the display named by $DISPLAY can be opened.
//
// Both calls open and close a connection of their own; any thread may call them.

namespace os::cg {

bool preflight_screen_capture_access();
// Asks for the permission; on X there is no one to ask, so it only reports the current state.
bool request_screen_capture_access();

}  // namespace os::cg
