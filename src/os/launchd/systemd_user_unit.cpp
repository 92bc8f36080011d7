#include "os/launchd/systemd_user_unit.h"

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

constexpr const char* kEnv = "/usr/bin/env";

enum class Word { program, argument };

std::string quoted(const std::string& word, Word kind) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : word) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '%') {
            out += "%%";
        } else if (c == '$' && kind == Word::argument) {
            out += "$$";
        } else if (byte < 0x20 || byte >= 0x7f) {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0x0f];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// What systemd accepts as the path of the program it starts.
bool is_startable_path(const std::string& path) {
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == '\\') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> exec_start(const std::vector<std::string>& command) {
    if (command.empty()) {
        return std::nullopt;
    }
    const std::string& program = command.front();
    std::string line;
    size_t first_argument = 1;
    if (is_startable_path(program)) {
        line = quoted(program, Word::program);
    } else if (program.find('=') == std::string::npos) {
        line = kEnv;
        first_argument = 0;
    } else {
        return std::nullopt;
    }
    for (size_t i = first_argument; i < command.size(); ++i) {
        line += ' ' + quoted(command[i], Word::argument);
    }
    return line;
}

std::optional<std::string> unit_text(const UserUnit& unit) {
    auto command = exec_start(unit.command);
    if (!command) {
        return std::nullopt;
    }
    std::string text = "[Unit]\nDescription=" + unit.description + "\n";
    if (unit.restart_always) {
        text += kNoRestartLimit;
    }
    // launchd starts a job in the root folder; the agent then keeps its log on the console.
    text += "\n[Service]\nExecStart=" + *command + "\nWorkingDirectory=/\n";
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
