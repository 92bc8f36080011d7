#include "platform/silent_terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "os/posix/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using os::posix::UniqueFd;

constexpr auto kDeadline = 10s;

// What is readable on `fd` up to a line break, waited for until the deadline; nothing then.
std::optional<std::string> read_line_from(int fd) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (text.empty() || text.back() != '\n') {
        pollfd entry{fd, POLLIN, 0};
        if (std::chrono::steady_clock::now() >= deadline || ::poll(&entry, 1, 50) < 0) {
            return std::nullopt;
        }
        char c = 0;
        if (entry.revents != 0 && ::read(fd, &c, 1) == 1) {
            text += c;
        }
    }
    return text;
}

// The wait status of `pid` once it has stopped or ended, waited for until the deadline.
std::optional<int> wait_for_change(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG | WUNTRACED) == pid) {
            return status;
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// A pseudo-terminal, and a child process, in a process group of its own (one that job control
// stops), that reads one hidden line from it and hands it to the test through a pipe.
class HiddenPrompt : public testing::Test {
  protected:
    void SetUp() override {
        int master = -1;
        int slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        master_.emplace(master);
        slave_.emplace(slave);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        from_child_.emplace(ends[0]);
        UniqueFd to_parent(ends[1]);
        child_ = ::fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            run_child(to_parent.get());
        }
        to_parent.close();
        ASSERT_EQ(read_line_from(from_child_->get()), "ready\n");
    }

    void TearDown() override {
        if (child_ > 0 && ::waitpid(child_, nullptr, WNOHANG) == 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }

    [[noreturn]] void run_child(int to_parent) {
        ::setpgid(0, 0);
        std::string line;
        {
            SilentTerminal silent(slave_->get());
            ::write(to_parent, "ready\n", 6);
            line = silent.read_line() + "\n";
        }
        ::write(to_parent, line.data(), line.size());
        ::_exit(0);
    }

    void type(const std::string& text) {
        ASSERT_EQ(::write(master_->get(), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
    }

    std::optional<UniqueFd> master_;
    std::optional<UniqueFd> slave_;
    std::optional<UniqueFd> from_child_;
    pid_t child_ = -1;
};

TEST_F(HiddenPrompt, StopSentByAnotherProcessDiscardsTheLineTypedSoFar) {
    type("pw-ann");
    ASSERT_EQ(::kill(child_, SIGTSTP), 0);
    auto stopped = wait_for_change(child_);
    ASSERT_TRUE(stopped && WIFSTOPPED(*stopped)) << "the child did not stop";
    ASSERT_EQ(::kill(child_, SIGCONT), 0);
    type("pw-whole\n");
    EXPECT_EQ(read_line_from(from_child_->get()), "pw-whole\n")
        << "the part typed before the stop is neither left to the shell nor kept";
}

class HiddenPromptEnded : public HiddenPrompt, public testing::WithParamInterface<int> {};

TEST_P(HiddenPromptEnded, LeavesNothingTypedForTheNextReader) {
    type("pw-ann");
    ASSERT_EQ(::kill(child_, GetParam()), 0);
    auto ended = wait_for_change(child_);
    ASSERT_TRUE(ended && WIFSIGNALED(*ended) && WTERMSIG(*ended) == GetParam());
    child_ = -1;
    // The next reader of the terminal, as a shell would be.
    type("\n");
    EXPECT_EQ(read_line_from(slave_->get()), "\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, HiddenPromptEnded, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
