#include "core/config.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "os/atomic_file.h"
#include "platform/platform_mac.h"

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

}  // namespace

std::string config_path() {
    const char* home = std::getenv("HOME");
    fs::path folder =
        fs::path(home != nullptr ? home : ".") / "Library" / "Application Support" / "Vantrel";
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    return (folder / "config.json").string();
}

bool Config::load() {
    try {
        std::string path = config_path();
        std::ifstream in(path, std::ios::binary);
        if (!in.is_open()) {
            spdlog::info("No config file found at {}, using defaults", path);
            if (machine_id.empty()) {
                machine_id = make_machine_id();
                save();
            }
            return true;
        }
        json doc;
        in >> doc;  // reads one JSON value, no comments; what follows it stays unread
        if (doc.is_object()) {
            auto has = [&](const char* key) { return doc.contains(key); };
            if (has("server_url")) {
                server_url = doc["server_url"].get<std::string>();
            }
            if (has("machine_id")) {
                machine_id = doc["machine_id"].get<std::string>();
            }
            if (has("auth_token_enc")) {
                auth_token = Platform::unprotect_secret(doc["auth_token_enc"].get<std::string>());
            } else if (has("auth_token")) {
                auth_token = doc["auth_token"].get<std::string>();
            }
            if (has("machine_name")) {
                machine_name = doc["machine_name"].get<std::string>();
            }
            if (has("target_fps")) {
                target_fps = to_u32(doc["target_fps"]);
            }
            if (has("bitrate_kbps")) {
                bitrate_kbps = to_u32(doc["bitrate_kbps"]);
            }
            if (has("require_approval")) {
                require_approval = doc["require_approval"].get<bool>();
            }
        }
        spdlog::info("Config loaded from {}", path);
        return true;
    } catch (const std::exception& e) {
        spdlog::error("Failed to parse config: {}", without_echoed_text(e.what()));
        return false;
    }
}

bool Config::save() {
    try {
        std::string path = config_path();
        std::string stored_token = Platform::protect_secret(auth_token);
        if (!auth_token.empty() && stored_token.empty()) {
            // The secret storage refused the token (and said why). Writing the file anyway
            // would report success for a set-up that the next start has forgotten.
            return false;
        }
        json doc = json::object();
        doc["server_url"] = server_url;
        doc["machine_id"] = machine_id;
        doc["auth_token_enc"] = stored_token;
        doc["machine_name"] = machine_name;
        doc["target_fps"] = target_fps;
        doc["bitrate_kbps"] = bitrate_kbps;
        doc["require_approval"] = require_approval;
        std::string text;
        try {
            text = doc.dump(2, ' ', false, json::error_handler_t::strict);
        } catch (const json::exception& e) {
            spdlog::error("Config not saved, a text field is not valid UTF-8: {}", e.what());
            return false;
        }
        // Mode 0600: without a secret store the file holds the token in clear. A crash or a
        // full disk leaves the old file or the new one, never a torn one.
        if (std::string error; !os::atomic_file::write(path, text, 0600, &error)) {
            spdlog::error("Failed to write config to {}: {}", path, error);
            return false;
        }
        spdlog::info("Config saved to {}", path);
        return true;
    } catch (const std::exception& e) {
        spdlog::error("Config not saved: {}", e.what());
        return false;
    }
}
