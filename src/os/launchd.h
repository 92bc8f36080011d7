#pragma once

// Reaching launchd, the service manager that starts per-user jobs at login.
//
// This platform has no launchd. Its stand-in is our own `launchctl` program, built and
// installed beside the agent: it takes the same `load -w PLIST` and `unload -w PLIST` commands
// and maps the job onto a unit of the user's systemd instance (see launchctl_command.h). It
// stays a separate program started as a child, as the real one is, so the agent's side is the
// same on both platforms and any `launchctl` can stand in its place on the search path.

#include <string>

namespace os::launchd {

// What to start as `launchctl`: the name itself when the executable search path holds one (as
// a system with launchd does), otherwise the stand-in beside the running executable when it is
// there, otherwise the name again, so that starting it fails as for any missing program.
std::string launchctl_program();

}  // namespace os::launchd
