/*
 * Turns a launchd job description into a systemd user unit and drives `systemctl --user` for it.
 * `launchctl_command` accepts only `load -w PLIST` and `unload -w PLIST`. Load reads the property
 * list, checks its Label and ProgramArguments, renders the unit, writes it atomically into the
 * user unit folder and then enables it. Unload finds a label in the property list or, failing
 * that, in its file name, disables the unit and only then deletes its file. The label links both
 * paths: it names the unit file and the unit that systemctl acts on.
 */
#include "os/launchd/launchctl_command.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "os/launchd/property_list.h"
#include "os/launchd/systemd_user_unit.h"
#include "os/posix/atomic_file.h"
#include "os/posix/child_process.h"

namespace os::launchd {

namespace {

namespace fs = std::filesystem;

// The status for a command line of another form; kFailure is for a job or unit file that cannot be
// read or written.
constexpr int kUsage = 64;
constexpr int kFailure = 1;
constexpr mode_t kUnitMode = 0644;

void complain(const std::string& text) {
    std::fprintf(stderr, "launchctl: %s\n", text.c_str());
}

// The label becomes a file name, so only letters, digits, '.', '_' and '-' pass. A leading '.' is
// refused, which also rules out "." and "..". For example "com.x.agent" passes, while "a b" and
// "../x" fail.
bool is_valid_label(const std::string& label) {
    if (label.empty() || label.front() == '.') {
        return false;
    }
    for (char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Null both for a missing key and for a key of another type, so callers treat a wrong type like an
// absent key.
const std::string* string_of(const plist::Dictionary& job, const std::string& key) {
    auto it = job.find(key);
    return it == job.end() ? nullptr : std::get_if<std::string>(&it->second.content);
}

// Only a stored boolean true counts; a missing key, a false, or the string "true" all give false.
bool flag_of(const plist::Dictionary& job, const std::string& key) {
    auto it = job.find(key);
    const bool* value = it == job.end() ? nullptr : std::get_if<bool>(&it->second.content);
    return value != nullptr && *value;
}

// Nothing rather than a partial command: an empty or missing array, any element that is not a
// string, or a relative program such as "agent" all fail.
std::optional<std::vector<std::string>> command_of(const plist::Dictionary& job) {
    auto it = job.find("ProgramArguments");
    const plist::Array* words =
        it == job.end() ? nullptr : std::get_if<plist::Array>(&it->second.content);
    if (words == nullptr || words->empty()) {
        return std::nullopt;
    }
    std::vector<std::string> command;
    for (const plist::Value& word : *words) {
        const std::string* text = std::get_if<std::string>(&word.content);
        if (text == nullptr) {
            return std::nullopt;
        }
        command.push_back(*text);
    }
    if (!fs::path(command.front()).is_absolute()) {
        return std::nullopt;
    }
    return command;
}

std::string unit_name(const std::string& label) {
    return label + ".service";
}

fs::path unit_path(const std::string& label) {
    return fs::path(systemd::user_unit_folder()) / unit_name(label);
}

// With --now, enable also starts the unit and disable also stops it; the child's status is
// returned unchanged.
int systemctl(const std::string& verb, const std::string& label) {
    return child_process::run_and_wait("systemctl", {"--user", verb, "--now", unit_name(label)});
}

int load(const std::string& plist_path) {
    auto job = plist::read(plist_path);
    if (!job) {
        complain("no valid job description in " + plist_path);
        return kFailure;
    }
    const std::string* label = string_of(*job, "Label");
    auto command = command_of(*job);
    if (label == nullptr || !is_valid_label(*label) || !command) {
        complain("the job in " + plist_path + " has no valid Label and ProgramArguments");
        return kFailure;
    }
    systemd::UserUnit unit{*label, *command, flag_of(*job, "KeepAlive"),
                           flag_of(*job, "RunAtLoad")};
    auto text = systemd::unit_text(unit);
    if (!text) {
        complain("systemd cannot start the program " + command->front());
        return kFailure;
    }
    // The unit file is in place before enable runs, so systemctl finds it; a failure before this
    // point leaves any existing unit untouched.
    fs::path path = unit_path(*label);
    std::error_code ignored;
    // The error is ignored because a folder that cannot be made makes the write below fail and
    // complain.
    fs::create_directories(path.parent_path(), ignored);
    if (!atomic_file::write(path.string(), *text, kUnitMode)) {
        complain("cannot write " + path.string());
        return kFailure;
    }
    return systemctl("enable", *label);
}

// A readable property list decides alone: if it has no valid Label, the file name is not tried.
// Only an unreadable file falls back to its name, so "/x/com.y.agent.plist" gives "com.y.agent",
// while "com.y.agent.xml" gives nothing.
std::optional<std::string> label_for_unload(const std::string& plist_path) {
    if (auto job = plist::read(plist_path)) {
        const std::string* label = string_of(*job, "Label");
        if (label != nullptr && is_valid_label(*label)) {
            return *label;
        }
        return std::nullopt;
    }
    fs::path file(plist_path);
    if (file.extension() == ".plist" && is_valid_label(file.stem().string())) {
        return file.stem().string();
    }
    return std::nullopt;
}

int unload(const std::string& plist_path) {
    auto label = label_for_unload(plist_path);
    if (!label) {
        complain("no job label for " + plist_path);
        return kFailure;
    }
    fs::path unit = unit_path(*label);
    std::error_code ec;
    // symlink_status examines the entry itself, so a link to a missing target still counts as a
    // unit to disable and remove.
    if (!fs::exists(fs::symlink_status(unit, ec))) {
        return 0;  // no unit of ours: nothing is loaded, and nothing starts at login
    }
    int rc = systemctl("disable", *label);
    if (rc != 0) {
        // The unit may still run or start at login: it stays, so that the same unload can be
        // tried again.
        return rc;
    }
    // A failed removal is ignored: the unit is already disabled and stopped, so unload still
    // reports success.
    fs::remove(unit, ec);
    return 0;
}

}  // namespace

int launchctl_command(const std::vector<std::string>& arguments) {
    // Exactly three words, such as "load -w /p.plist"; "load /p.plist" or any extra word gives the
    // usage line.
    if (arguments.size() == 3 && arguments[1] == "-w") {
        if (arguments[0] == "load") {
            return load(arguments[2]);
        }
        if (arguments[0] == "unload") {
            return unload(arguments[2]);
        }
    }
    complain("usage: launchctl load -w PLIST | launchctl unload -w PLIST");
    return kUsage;
}

}  // namespace os::launchd
