#pragma once

// Reaching launchd, the service manager that starts per-user jobs at login.
//
// This platform has no launchd. Its stand-in takes the same `load -w PLIST` and `unload -w
// PLIST` commands and maps the job onto a unit of the user's systemd instance (see
// launchctl_command.h). It is part of the agent itself, so it is there however the agent was
// started (any copy, any folder); the same work is also built as a program of its own,
// `launchctl`, for use by hand.

#include <string>
#include <vector>

namespace os::launchd {

// Runs `launchctl` with the arguments and returns its status as the platform reports it: 0
// for success; another value for a failure (128 + the signal number for a program ended by a
// signal, -1 for one that could not be started). A `launchctl` on the executable search path
// (as a system with launchd has) is started as a child and waited for; otherwise the stand-in's
// command runs in this process. Main thread, before other threads exist.
int launchctl(const std::vector<std::string>& arguments);

}  // namespace os::launchd
