/*
 * Starts commands with posix_spawnp. `start` builds a null-terminated argv from the program and
 * its arguments, and SpawnSetup sets up the child's descriptors and signal state. `run_and_wait`
 * starts one command, waits for it and turns its wait status into a single number.
 */
#include "os/posix/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace os::child_process {

namespace {

class SpawnSetup {
  public:
    explicit SpawnSetup(Input input) {
        posix_spawn_file_actions_init(&actions_);
        if (input == Input::kNone) {
            // Opened in the child on descriptor 0, replacing our standard input there.
            posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        }
        // Nothing of ours beyond the standard streams reaches the child (log file, sockets, X
        // connections), whether or not it was opened close-on-exec.
        posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        posix_spawnattr_init(&attributes_);
        sigset_t defaults;
        sigemptyset(&defaults);
        // Signals we ignore would stay ignored across exec; these are put back to their default,
        // and the empty mask below unblocks every signal.
        for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
            sigaddset(&defaults, signal);
        }
        sigset_t unblocked;
        sigemptyset(&unblocked);
        posix_spawnattr_setsigdefault(&attributes_, &defaults);
        posix_spawnattr_setsigmask(&attributes_, &unblocked);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

}  // namespace

pid_t start(const std::string& program, const std::vector<std::string>& arguments, Input input) {
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // Pointers into `words`, which is not changed again, so they stay valid through the spawn.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    SpawnSetup setup(input);
    pid_t pid = -1;
    // posix_spawnp, not fork and exec through a shell: a program that cannot be started is
    // reported here, not as the shell's status 127.
    if (posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(),
                     environ) != 0) {
        return -1;
    }
    return pid;
}

int run_and_wait(const std::string& program, const std::vector<std::string>& arguments) {
    pid_t pid = start(program, arguments);
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    // Retried when a signal interrupts the wait.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        // A child killed by SIGKILL (9) gives 137.
        return 128 + WTERMSIG(status);
    }
    return -1;
}

}  // namespace os::child_process
