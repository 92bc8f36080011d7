#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace test {

namespace {

std::string read_display_number(int fd) {
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
            continue;
        }
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n <= 0) {
            break;
        }
        if (c == '\n') {
            return number;
        }
        number.push_back(c);
    }
    throw std::runtime_error("Xvfb did not report a display number");
}

// The X server's executable, looked up on PATH before the fork: the child may only make
// async-signal-safe calls.
std::string find_xvfb() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/Xvfb";
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    throw std::runtime_error("Xvfb not found on PATH");
}

// In the child between fork and exec. The server gets SIGKILL once the thread that started it
// ends, so an aborted test (even one killed outright) leaves no server behind.
[[noreturn]] void exec_xvfb(pid_t parent, const std::string& executable, char** argv,
                            int display_fd, int devnull) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
        _exit(127);  // the parent is already gone
    }
    dup2(devnull, STDERR_FILENO);
    // The write end must survive exec so Xvfb can report its display number on it.
    if (display_fd == 3) {
        fcntl(3, F_SETFD, 0);
    } else {
        dup2(display_fd, 3);
    }
    execv(executable.c_str(), argv);
    _exit(127);
}

}  // namespace

Xvfb::Xvfb() : Xvfb(Options{}) {}

Xvfb::Xvfb(Options options) {
    const std::string executable = find_xvfb();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);

    std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) +
                         "x" + std::to_string(options.depth);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3",   "-screen", "0",
                                     screen, "-nolisten",  "tcp", "-noreset"};
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        exec_xvfb(parent, executable, argv.data(), fds[1], devnull);
    }
    close(devnull);
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start Xvfb");
    }
    try {
        display_ = ":" + read_display_number(fds[0]);
    } catch (...) {
        close(fds[0]);
        kill();
        throw;
    }
    close(fds[0]);
    // The number is written once the server listens; one round trip confirms it.
    for (int i = 0; i < 100; ++i) {
        if (Display* d = XOpenDisplay(display_.c_str())) {
            XCloseDisplay(d);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill();
    throw std::runtime_error("Xvfb did not accept connections");
}

Xvfb::~Xvfb() {
    kill();
}

void Xvfb::kill() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace test
