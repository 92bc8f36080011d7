#include "os/app/workspace.h"

#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "os/posix/child_process.h"

namespace os::workspace {

namespace {

// Waits for the child on a thread of its own: an opener may stay until the application it
// started quits, and nothing of ours should wait for that.
void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child is reaped by the system when this process ends.
    }
}

// The opener reads nothing of ours; what it starts may outlive us.
bool spawn_opener(const std::string& argument) {
    pid_t pid = child_process::start("xdg-open", {argument}, child_process::Input::kNone);
    if (pid < 0) {
        return false;
    }
    reap_in_background(pid);
    return true;
}

}  // namespace

bool open_url(const url::Url& url) {
    if (url.scheme.empty()) {
        return false;
    }
    return spawn_opener(url.text);
}

bool open_file(const std::string& path) {
    return spawn_opener(path);
}

}  // namespace os::workspace
