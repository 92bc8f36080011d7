#include "core/config.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string_view>
#include <utility>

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

// Closes the descriptor it holds when it goes.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // False when closing reported an error (a write the system had deferred).
    bool close() {
        int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

// The temporary file is removed unless it has been renamed into place.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void release() { path_.clear(); }

  private:
    std::string path_;
};

std::string errno_text(const char* step) {
    return std::string(step) + ": " + std::strerror(errno);
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// Writes the text to a new file of mode 0600 beside `path` (it may hold the token in clear),
// syncs it and renames it over `path`, so that a crash or a full disk leaves the old file or
// the new one, never a torn one. Returns what failed, or the empty text.
std::string replace_file(const std::string& path, std::string_view text) {
    std::string temporary_path = path + ".XXXXXX";
    FileDescriptor file(::mkostemp(temporary_path.data(), O_CLOEXEC));  // mode 0600
    if (!file.valid()) {
        return errno_text("create");
    }
    TemporaryFile temporary(temporary_path);
    if (!write_all(file.get(), text)) {
        return errno_text("write");
    }
    if (::fsync(file.get()) != 0) {
        return errno_text("sync");
    }
    if (!file.close()) {
        return errno_text("close");
    }
    if (::rename(temporary_path.c_str(), path.c_str()) != 0) {
        return errno_text("rename");
    }
    temporary.release();
    // The rename itself lasts only once the folder is on disk.
    FileDescriptor folder(
        ::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid() || ::fsync(folder.get()) != 0) {
        return errno_text("sync folder");
    }
    return {};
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
        if (std::string error = replace_file(path, text); !error.empty()) {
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
