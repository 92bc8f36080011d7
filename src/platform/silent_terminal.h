#pragma once

// Reading a secret from the console: the terminal does not echo it, and gets its settings back
// whenever the process leaves its hands.

#include <termios.h>

#include <csignal>
#include <string>

class SilentTerminal {
  public:
    // Switches echo off on the terminal `fd` for the object's life; nothing happens (and
    // active() is false) when `fd` is no terminal. Meanwhile:
    // - SIGINT, SIGTERM, SIGQUIT and SIGHUP put the terminal's settings back and then take
    //   their usual course;
    // - SIGTSTP puts them back while the process is stopped;
    // - both first discard what was typed and not yet read, so that none of it reaches the
    //   shell;
    // - on continuing after any stop, echo is switched off again, since the shell may have put
    //   its own settings back meanwhile.
    // A signal that was ignored stays ignored. One at a time, on the one thread of a console
    // dialogue.
    explicit SilentTerminal(int fd);
    ~SilentTerminal();
    SilentTerminal(const SilentTerminal&) = delete;
    SilentTerminal& operator=(const SilentTerminal&) = delete;

    bool active() const { return active_; }

    // Reads one line from the terminal, without its line break; the end of input gives what
    // was read so far. Read straight from the descriptor, so that the read goes on after a
    // signal was handled (a stop and continue) instead of ending the line. A stop discards
    // the line typed so far: it is typed again in full after the continue.
    std::string read_line();

  private:
    // SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGTSTP and SIGCONT.
    static constexpr int kHandledSignals = 6;

    int fd_;
    bool active_ = false;
    termios saved_{};
    struct sigaction previous_[kHandledSignals] {};
};
