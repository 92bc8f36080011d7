#include "platform/service_manager.h"

#include <pwd.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "os/host/dyld.h"
#include "os/launchd/launchd.h"
#include "os/launchd/property_list.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kLabel = "com.vantrel.agent";
constexpr size_t kPathBufferSize = 1024;

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

std::string executable_path() {
    char path[kPathBufferSize] = {};
    uint32_t size = sizeof(path);
    if (os::dyld::get_executable_path(path, &size) != 0) {
        return "";
    }
    // realpath allocates its result: a fixed buffer smaller than the system's PATH_MAX could
    // be overrun. A result that does not fit where the path came from counts as failed.
    std::unique_ptr<char, FreeDeleter> resolved(::realpath(path, nullptr));
    if (resolved && std::strlen(resolved.get()) < kPathBufferSize) {
        return resolved.get();
    }
    return path;
}

// HOME, or the user database's entry when it is not set, as the system's own lookup does.
std::string home_directory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return "";
}

std::string plist_path() {
    return home_directory() + "/Library/LaunchAgents/" + kLabel + ".plist";
}

os::plist::Dictionary job_description(const std::string& executable) {
    using os::plist::Value;
    return {
        {"Label", Value{std::string(kLabel)}},
        {"ProgramArguments",
         Value{os::plist::Array{Value{executable}, Value{std::string("--service")}}}},
        {"RunAtLoad", Value{true}},
        {"KeepAlive", Value{true}},
        {"ProcessType", Value{std::string("Interactive")}},
    };
}

int launchctl(const char* subcommand, const std::string& path) {
    return os::launchd::launchctl({subcommand, "-w", path});
}

}  // namespace

bool ServiceManager::is_service_mode(int argc, char** argv, bool* succeeded) {
    for (int i = 1; i < argc; ++i) {
        bool handled = false;
        bool result = false;
        if (std::strcmp(argv[i], "--install") == 0) {
            handled = true;
            result = install();
        } else if (std::strcmp(argv[i], "--uninstall") == 0) {
            handled = true;
            result = uninstall();
        }
        if (handled) {
            if (succeeded != nullptr) {
                *succeeded = result;
            }
            return true;
        }
    }
    return false;
}

bool ServiceManager::install() {
    std::string executable = executable_path();
    if (executable.empty()) {
        spdlog::error("Could not resolve executable path for LaunchAgent");
        return false;
    }
    std::string path = plist_path();
    std::error_code ignored;
    fs::create_directories(fs::path(path).parent_path(), ignored);
    if (!os::plist::write_atomically(job_description(executable), path)) {
        spdlog::error("Failed to write LaunchAgent plist to {}", path);
        return false;
    }
    int rc = launchctl("load", path);
    spdlog::info("Installed LaunchAgent at {} (launchctl rc={})", path, rc);
    if (rc != 0) {
        // The property list stays, but the job is not loaded: nothing starts it at login.
        spdlog::error("Failed to load LaunchAgent {} (launchctl rc={})", path, rc);
        return false;
    }
    return true;
}

bool ServiceManager::uninstall() {
    std::string path = plist_path();
    int rc = launchctl("unload", path);
    if (rc != 0) {
        // The job may still be loaded and start at the next login. The property list stays,
        // so that the same removal can be tried again.
        spdlog::error("Failed to unload LaunchAgent {} (launchctl rc={})", path, rc);
        return false;
    }
    std::error_code ignored;
    fs::remove(path, ignored);
    spdlog::info("Uninstalled LaunchAgent {}", path);
    return true;
}

bool ServiceManager::run_as_service(const AgentFunction& agent) {
    Platform::run_app(agent);
    return true;
}
