// The private X servers of the tests end with the test process that started them, also when
// it is killed outright.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/xvfb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process of this test program: starts a server, names it in the file it is given,
// and waits to be killed.
TEST(XvfbChildProcess, StartsAServerAndWaits) {
    const char* out = std::getenv("VTL_XVFB_CHILD_OUT");
    if (out == nullptr) {
        GTEST_SKIP() << "runs only as the child of ServerEndsWhenItsTestProcessIsKilled";
    }
    test::Xvfb server;
    const fs::path partial = std::string(out) + ".partial";
    std::ofstream(partial) << server.pid() << " " << server.display() << "\n";
    fs::rename(partial, out);
    std::this_thread::sleep_for(60s);  // the parent kills it long before
}

// Running, neither ended nor a zombie that waits to be reaped.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    size_t end_of_name = line.rfind(')');
    return end_of_name != std::string::npos && end_of_name + 2 < line.size() &&
           line[end_of_name + 2] != 'Z';
}

// Whether the display's local socket takes connections.
bool accepts_clients(const std::string& display) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%s",
                  display.substr(1).c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return connected;
}

pid_t start_child(const fs::path& out) {
    test::ScopedEnv child("VTL_XVFB_CHILD_OUT", out.string());
    std::string filter = "--gtest_filter=XvfbChildProcess.StartsAServerAndWaits";
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv{self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

TEST(XvfbLifetime, ServerEndsWhenItsTestProcessIsKilled) {
    test::TempDir dir;
    const fs::path out = dir.path() / "server";
    pid_t child = start_child(out);
    ASSERT_GT(child, 0);

    auto deadline = Clock::now() + 30s;
    while (!fs::exists(out) && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    pid_t server = -1;
    std::string display;
    std::istringstream(test::read_file(out)) >> server >> display;
    if (server <= 0) {
        ::kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        FAIL() << "the child did not name its X server within 30 s";
    }
    EXPECT_TRUE(running(server));
    EXPECT_TRUE(accepts_clients(display));

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    deadline = Clock::now() + 10s;
    while (running(server) && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    const bool left_behind = running(server);
    if (left_behind) {
        ::kill(server, SIGKILL);  // not to leave it to the next test
    }
    // Its display number is free again once it has gone, and a server of a test running beside
    // this one may take it at once: whether the number answers proves nothing then.
    EXPECT_FALSE(left_behind) << "the X server " << server << " outlived its test process";
}

}  // namespace
