#pragma once

// The stand-in `launchctl`'s work, on a platform whose service manager is systemd: run inside
// the agent (launchd.h) and as a program of its own.
//
//   load -w PLIST     writes the job of the property list PLIST as the user unit LABEL.service
//                     and runs `systemctl --user enable --now LABEL.service`
//   unload -w PLIST   runs `systemctl --user disable --now LABEL.service` and, once that has
//                     succeeded, removes the unit; without a unit there is nothing to unload
//
// The job's Label names the unit (it must consist of letters, digits, '.', '_' and '-', as it
// becomes a file name), ProgramArguments its command (an absolute program path first),
// RunAtLoad true its start at login (WantedBy=default.target) and KeepAlive true its restart
// whenever it ends (Restart=always). Unloading a property list that is gone takes the label from
// the file name, as launchd's convention names the file after the job. Other forms of the
// commands are not offered.

#include <string>
#include <vector>

namespace os::launchd {

// The exit status for the command-line arguments after the program's name: systemctl's, or -1
// (seen as 255 from the program) when systemctl could not be started; 1 for a property list or unit
// file that cannot be read or written, 64 for a command line of another form. Errors go to standard
// error.
int launchctl_command(const std::vector<std::string>& arguments);

}  // namespace os::launchd
