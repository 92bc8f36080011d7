#include "os/systemd_user_unit.h"

#include <cstdlib>
#include <filesystem>

namespace os::systemd {

namespace {

namespace fs = std::filesystem;

// launchd starts a job that keeps ending at most every 10 seconds and never gives up on it;
// systemd's defaults (100 ms, then stop after five starts in ten seconds) would do neither.
constexpr const char* kRestartSettings =
    "Restart=always\n"
    "RestartSec=10\n";
constexpr const char* kNoRestartLimit = "StartLimitIntervalSec=0\n";

std::string command_line(const std::vector<std::string>& command) {
    std::string line;
    for (const std::string& word : command) {
        if (!line.empty()) {
            line += ' ';
        }
        line += quote_command_word(word);
    }
    return line;
}

}  // namespace

std::string quote_command_word(const std::string& word) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : word) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '%':
                out += "%%";
                break;
            case '$':
                out += "$$";
                break;
            default:
                if (byte < 0x20 || byte >= 0x7f) {
                    out += "\\x";
                    out += digits[byte >> 4];
                    out += digits[byte & 0x0f];
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string unit_text(const UserUnit& unit) {
    std::string text = "[Unit]\nDescription=" + unit.description + "\n";
    if (unit.restart_always) {
        text += kNoRestartLimit;
    }
    // launchd starts a job in the root folder; the agent then keeps its log on the console.
    text += "\n[Service]\nExecStart=" + command_line(unit.command) + "\nWorkingDirectory=/\n";
    if (unit.restart_always) {
        text += kRestartSettings;
    }
    if (unit.start_at_login) {
        text += "\n[Install]\nWantedBy=default.target\n";
    }
    return text;
}

std::string user_unit_folder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && fs::path(config).is_absolute()) {
        return (fs::path(config) / "systemd" / "user").string();
    }
    const char* home = std::getenv("HOME");
    return (fs::path(home != nullptr ? home : ".") / ".config" / "systemd" / "user").string();
}

}  // namespace os::systemd
