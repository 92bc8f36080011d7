#pragma once

// A service unit of the user's systemd instance: its file text and where it lives.

#include <optional>
#include <string>
#include <vector>

namespace os::systemd {

struct UserUnit {
    std::string description;
    // The program's absolute path, then its arguments.
    std::vector<std::string> command;
    // Started again whenever it ends.
    bool restart_always = false;
    // Pulled in by the user's default target, so it starts when the user's instance does.
    bool start_at_login = false;
};

// The unit file's ExecStart value for the command, as systemd reads it back (its own quoting
// rules; no shell is involved): each word in double quotes with C escapes, '%' as "%%", and
// '$' as "$$" in the arguments, which systemd expands variables in. systemd refuses to start a
// program whose path holds a quote, a backslash or a control character; such a program is
// started through /usr/bin/env, which takes the path as an argument. None when the path needs
// that and also holds '=', which env would read as a variable.
std::optional<std::string> exec_start(const std::vector<std::string>& command);

// None when the command has no ExecStart value.
std::optional<std::string> unit_text(const UserUnit& unit);

// $XDG_CONFIG_HOME/systemd/user, or $HOME/.config/systemd/user: where the user's own units go.
std::string user_unit_folder();

}  // namespace os::systemd
