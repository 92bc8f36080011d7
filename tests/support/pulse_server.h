#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace test {

// A private sound server (PulseAudio in user mode) with one null sink, the default, and no
// other client: its runtime folder and HOME lie in a temporary folder of its own, and nothing
// else reaches it. Started on construction, killed (SIGKILL) on destruction or when the thread
// that constructed it ends. While it exists PULSE_SERVER names it, so the process's clients
// reach this server and never a user's.
class PulseServer {
  public:
    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // "unix:<socket>"
    const std::string& address() const { return address_; }
    pid_t pid() const { return pid_; }
    // Ends the server at once and reaps it; harmless when it has ended.
    void kill();
    // Plays `seconds` of a sine tone of `hz` into the sink (in the background, through pacat);
    // the player ends with the server or with the next `stop_playing`.
    void play_tone(double hz, double seconds, float amplitude = 0.5f);
    // Starts a player that plays what is written to the returned descriptor: 48000 Hz stereo,
    // 32-bit float little-endian, with 10 ms of buffering. The descriptor is the caller's.
    int start_player();
    void stop_playing();

  private:
    TempDir dir_;
    std::string address_;
    pid_t pid_ = -1;
    pid_t player_ = -1;
    ScopedEnv server_env_;
};

// PULSE_SERVER pointed at a socket that nobody serves, for the scope: the process's clients
// find no sound server (and never a user's).
class NoPulseServer {
  public:
    NoPulseServer();

  private:
    TempDir dir_;
    ScopedEnv server_env_;
};

}  // namespace test
