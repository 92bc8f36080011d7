#include "core/config.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <utility>

#include "os/posix/atomic_file.h"
#include "os/posix/folder_lock.h"
#include "platform/token_protection.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Seeded once per process from the system's random source, so every installation draws its
// own sequence.
uint32_t draw_31_bits() {
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    static std::uniform_int_distribution<uint32_t> distribution(0, 0x7FFFFFFF);
    std::lock_guard<std::mutex> lock(mutex);
    return distribution(generator);
}

// 8-4-4-4-12 hexadecimal digits, shaped like a UUID but without version or variant bits; the
// ids of existing installations have this form, so it stays as it is.
std::string make_machine_id() {
    uint32_t r[6];
    for (uint32_t& value : r) {
        value = draw_31_bits();
    }
    long long product = static_cast<long long>(r[4]) * static_cast<long long>(r[5]);
    char buffer[37];
    int length =
        std::snprintf(buffer, sizeof buffer, "%08x-%04x-%04x-%04x-%012llx", r[0], r[1] % 0xFFFF,
                      r[2] % 0xFFFF, r[3] % 0xFFFF, static_cast<unsigned long long>(product));
    return length < 0 ? std::string() : std::string(buffer);  // cut to 36 characters
}

// Integers wrap modulo 2^32, floating-point numbers are truncated toward zero and then wrap
// the same way, booleans give 1 or 0; anything else is a type error of the JSON library.
uint32_t to_u32(const json& value) {
    if (value.is_number_float()) {
        double wrapped = std::fmod(std::trunc(value.get<double>()), 4294967296.0);
        return static_cast<uint32_t>(wrapped < 0 ? wrapped + 4294967296.0 : wrapped);
    }
    return value.get<uint32_t>();
}

// The JSON library ends a syntax error with the text it last read, which may be part of a
// token stored in clear; the log keeps the position and the reason only.
std::string without_echoed_text(const std::string& error) {
    size_t echo = error.find("; last read:");
    return echo == std::string::npos ? error : error.substr(0, echo);
}

// Takes the members present, in the order of the file format, each overwriting its field at
// once; throws the JSON library's error for one of the wrong type. Returns the stored form of
// the token ("auth_token_enc"), or the empty text.
std::string read_members(const json& doc, Config& config) {
    auto has = [&](const char* key) { return doc.contains(key); };
    std::string stored_token;
    if (has("server_url")) {
        config.server_url = doc["server_url"].get<std::string>();
    }
    if (has("machine_id")) {
        config.machine_id = doc["machine_id"].get<std::string>();
    }
    if (has("auth_token_enc")) {
        stored_token = doc["auth_token_enc"].get<std::string>();
        config.auth_token = TokenProtection::unprotect(stored_token);
    } else if (has("auth_token")) {
        config.auth_token = doc["auth_token"].get<std::string>();
    }
    if (has("machine_name")) {
        config.machine_name = doc["machine_name"].get<std::string>();
    }
    if (has("target_fps")) {
        config.target_fps = to_u32(doc["target_fps"]);
    }
    if (has("bitrate_kbps")) {
        config.bitrate_kbps = to_u32(doc["bitrate_kbps"]);
    }
    if (has("require_approval")) {
        config.require_approval = doc["require_approval"].get<bool>();
    }
    return stored_token;
}

std::string config_folder(const std::string& path) {
    std::string folder = fs::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

// A save that cannot finish must not leave the token it stored behind; nothing may escape.
void discard_quietly(const std::string& stored_token) noexcept {
    try {
        TokenProtection::discard(stored_token);
    } catch (const std::exception& e) {
        spdlog::error("A token that was not saved is left in the secret store: {}", e.what());
    }
}

// Long enough for another save to finish, short enough that a holder that is stopped does not
// hold up a set-up for long.
constexpr std::chrono::seconds kSaveLockWait{5};

}  // namespace

std::string config_path() {
    const char* home = std::getenv("HOME");
    fs::path folder =
        fs::path(home != nullptr ? home : ".") / "Library" / "Application Support" / "Vantrel";
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    return (folder / "config.json").string();
}

ConfigLoad Config::load() {
    try {
        std::string path = config_path();
        // Not waited for: a save in progress holds the lock and cleans up after itself.
        auto lock =
            os::atomic_file::FolderLock::acquire(config_folder(path), std::chrono::milliseconds(0));
        if (lock) {
            // What a save that was ended before its rename (a process killed) left behind.
            os::atomic_file::remove_leftovers(path);
        }
        std::ifstream in(path, std::ios::binary);
        if (!in.is_open()) {
            lock.reset();  // the save below takes it
            spdlog::info("No config file found at {}, using defaults", path);
            return first_run();
        }
        json doc;
        in >> doc;  // reads one JSON value, no comments; what follows it stays unread
        if (!doc.is_object()) {
            // Taken as it stands, it would give an agent without a machine id.
            spdlog::error("Failed to parse config: the content is a JSON {}, not an object",
                          doc.type_name());
            return ConfigLoad::Outcome::unusable;
        }
        std::string stored_token = read_members(doc, *this);
        if (lock) {
            // The secret of such a save, and any other that the file does not name, is not in
            // use.
            TokenProtection::discard_others(stored_token);
        }
        spdlog::info("Config loaded from {}", path);
        return ConfigLoad::Outcome::read;
    } catch (const std::exception& e) {
        spdlog::error("Failed to parse config: {}", without_echoed_text(e.what()));
        return ConfigLoad::Outcome::unusable;
    }
}

ConfigLoad Config::first_run() {
    if (!machine_id.empty()) {
        return ConfigLoad::Outcome::defaults;  // nothing new to store
    }
    machine_id = make_machine_id();
    if (!save()) {
        // Every start would otherwise present itself as another machine without a word.
        spdlog::error("Machine ID {} could not be stored; the next start makes a new one",
                      machine_id);
        return ConfigLoad::Outcome::not_stored;
    }
    return ConfigLoad::Outcome::defaults;
}

bool Config::save() {
    std::string unused_token;  // stored, not yet named by the file
    try {
        std::string path = config_path();
        // One save at a time: the token that another one has just stored must not be
        // discarded below as unused before its file names it.
        std::string failure;
        auto lock =
            os::atomic_file::FolderLock::acquire(config_folder(path), kSaveLockWait, &failure);
        if (!lock) {
            spdlog::error("Failed to write config to {}: {}", path, failure);
            return false;
        }
        os::atomic_file::remove_leftovers(path);
        json doc = json::object();
        doc["server_url"] = server_url;
        doc["machine_id"] = machine_id;
        doc["auth_token_enc"] = "";
        doc["machine_name"] = machine_name;
        doc["target_fps"] = target_fps;
        doc["bitrate_kbps"] = bitrate_kbps;
        doc["require_approval"] = require_approval;
        try {
            // Checked before the token is stored: a save that cannot succeed stores nothing.
            doc.dump(-1, ' ', false, json::error_handler_t::strict);
        } catch (const json::exception& e) {
            spdlog::error("Config not saved, a text field is not valid UTF-8: {}", e.what());
            return false;
        }
        // The token goes to an item of its own. The old file and the item it names stay as
        // they are until the new file has replaced it, so a save that fails, or is ended,
        // half-way leaves the old set-up whole, and no new token is sent to the old server.
        std::string stored_token = TokenProtection::protect(auth_token);
        if (!auth_token.empty() && stored_token.empty()) {
            // The secret storage refused the token (and said why). Writing the file anyway
            // would report success for a set-up that the next start has forgotten.
            return false;
        }
        unused_token = stored_token;
        doc["auth_token_enc"] = stored_token;
        std::string text = doc.dump(2, ' ', false, json::error_handler_t::strict);
        // Mode 0600: without a secret store the file holds the token in clear. A crash or a
        // full disk leaves the old file or the new one, never a torn one.
        if (!os::atomic_file::write(path, text, 0600, &failure)) {
            spdlog::error("Failed to write config to {}: {}", path, failure);
            discard_quietly(std::exchange(unused_token, std::string()));
            return false;
        }
        unused_token.clear();
        // The tokens that the old file named, or that earlier saves left, are not in use now.
        TokenProtection::discard_others(stored_token);
        spdlog::info("Config saved to {}", path);
        return true;
    } catch (const std::exception& e) {
        spdlog::error("Config not saved: {}", e.what());
        discard_quietly(unused_token);
        return false;
    }
}
