#include "os/launchd/launchd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "os/launchd/launchctl_command.h"
#include "os/posix/child_process.h"

namespace os::launchd {

namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "launchctl";
// The search path posix_spawnp uses when PATH is not set.
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

bool is_executable_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

bool on_search_path(const std::string& name) {
    const char* value = std::getenv("PATH");
    std::istringstream folders(value != nullptr ? value : kDefaultSearchPath);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // An empty entry is the working directory, as for the search itself.
        if (is_executable_file(fs::path(folder.empty() ? "." : folder) / name)) {
            return true;
        }
    }
    return false;
}

}  // namespace

int launchctl(const std::vector<std::string>& arguments) {
    if (on_search_path(kName)) {
        return child_process::run_and_wait(kName, arguments);
    }
    // Not looked for beside the executable: a copy of the agent elsewhere would then find
    // none, and an uninstall would leave the job enabled.
    return launchctl_command(arguments);
}

}  // namespace os::launchd
