#pragma once

// A service unit of the user's systemd instance: its file text and where it lives.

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

// One word of a command line as systemd reads it back: in double quotes, backslash and quote
// escaped, control and non-ASCII bytes as \xNN, '%' as "%%" and '$' as "$$" (systemd expands
// specifiers and variables in command lines). No shell is involved.
std::string quote_command_word(const std::string& word);

std::string unit_text(const UserUnit& unit);

// $XDG_CONFIG_HOME/systemd/user, or $HOME/.config/systemd/user: where the user's own units go.
std::string user_unit_folder();

}  // namespace os::systemd
