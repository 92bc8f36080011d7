#include "platform/silent_terminal.h"

#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGTSTP, SIGCONT};

// What the handlers work with; set while the signals are blocked, before they are installed.
int g_fd = -1;
termios g_saved{};
termios g_silent{};
// Counts the stops; read_line starts its line over after one.
volatile sig_atomic_t g_stops = 0;

sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : kSignals) {
        sigaddset(&set, signal_number);
    }
    return set;
}

// Only async-signal-safe calls below.

// What was typed at the prompt and not yet read would otherwise reach whoever reads the
// terminal next, the shell. The terminal's own keys (Ctrl-C, Ctrl-Z) discard it already; a
// signal sent by another process does not.
void give_terminal_back() {
    tcflush(g_fd, TCIFLUSH);
    tcsetattr(g_fd, TCSANOW, &g_saved);
}

void restore_and_end(int signal_number) {
    give_terminal_back();
    signal(signal_number, SIG_DFL);
    raise(signal_number);  // delivered once this handler returns and unblocks it
}

void silence_again(int) {
    int saved_errno = errno;
    tcsetattr(g_fd, TCSANOW, &g_silent);
    errno = saved_errno;
}

void install(int signal_number, void (*handler)(int));

void restore_and_stop(int signal_number) {
    int saved_errno = errno;
    give_terminal_back();
    g_stops = g_stops + 1;
    signal(signal_number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);  // stops here; an orphaned process group is not stopped at all
    install(signal_number, restore_and_stop);
    tcsetattr(g_fd, TCSANOW, &g_silent);
    errno = saved_errno;
}

void install(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    // One handler at a time: a continue handled in the middle of an ending would switch echo
    // off again just before the process ends.
    action.sa_mask = handled_signals();
    // No SA_RESTART: the interrupted read returns, so that a handler held back until then
    // (as a sanitizer's runtime does) runs; read_line goes on reading afterwards.
    action.sa_flags = 0;
    sigaction(signal_number, &action, nullptr);
}

void (*handler_for(int signal_number))(int) {
    switch (signal_number) {
        case SIGTSTP:
            return restore_and_stop;
        case SIGCONT:
            return silence_again;
        default:
            return restore_and_end;
    }
}

// Changes to the handlers and the terminal happen with the signals held back, so that no
// handler sees them half-made.
class BlockedSignals {
  public:
    BlockedSignals() {
        sigset_t set = handled_signals();
        sigprocmask(SIG_BLOCK, &set, &previous_);
    }
    ~BlockedSignals() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    BlockedSignals(const BlockedSignals&) = delete;
    BlockedSignals& operator=(const BlockedSignals&) = delete;

  private:
    sigset_t previous_{};
};

}  // namespace

SilentTerminal::SilentTerminal(int fd) : fd_(fd) {
    static_assert(std::size(kSignals) == kHandledSignals);
    if (tcgetattr(fd_, &saved_) != 0) {
        return;  // not a terminal: nothing to hide
    }
    BlockedSignals blocked;
    g_fd = fd_;
    g_saved = saved_;
    g_silent = saved_;
    g_silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        sigaction(kSignals[i], nullptr, &previous_[i]);
        // SIGCONT continues the process whatever its handler; echo must go off again then.
        if (previous_[i].sa_handler != SIG_IGN || kSignals[i] == SIGCONT) {
            install(kSignals[i], handler_for(kSignals[i]));
        }
    }
    tcsetattr(fd_, TCSANOW, &g_silent);
    active_ = true;
}

SilentTerminal::~SilentTerminal() {
    if (!active_) {
        return;
    }
    BlockedSignals blocked;
    tcsetattr(fd_, TCSANOW, &saved_);
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        sigaction(kSignals[i], &previous_[i], nullptr);
    }
    // A signal held back meanwhile now meets the handler it had before, with the terminal
    // already as it was.
}

std::string SilentTerminal::read_line() {
    std::string line;
    for (;;) {
        char c = 0;
        sig_atomic_t stops = g_stops;
        ssize_t n = ::read(fd_, &c, 1);
        if (stops != g_stops) {
            // The stop discarded what was left of the line; what was read of it before (a
            // byte read just then too: a read that is waiting ends without one) must not be
            // joined to what is typed after the continue.
            line.clear();
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || c == '\n') {
            return line;
        }
        line += c;
    }
}
