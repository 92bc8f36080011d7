#pragma once

// Plain text between the host's clipboard and the viewers: reads and writes the general
// pasteboard, and a monitor thread that polls its change count every 300 ms and hands each
// new text to a callback.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

// Takes the new local clipboard text; called on the monitor thread.
using ClipboardChangeHandler = std::function<void(const std::string& text)>;

class ClipboardManager {
  public:
    ClipboardManager() = default;
    // The owner stops the monitor first; stopping here too keeps a forgotten stop harmless.
    ~ClipboardManager();
    ClipboardManager(const ClipboardManager&) = delete;
    ClipboardManager& operator=(const ClipboardManager&) = delete;

    // The pasteboard's plain text as UTF-8; empty when it holds none. Any thread; waits for
    // the clipboard's owner (5 s at most).
    static std::string get_text();
    // Replaces the pasteboard's content with the text up to its first zero byte (an empty
    // text when that is not valid UTF-8); the pasteboard's answer. Never waits for the
    // clipboard's owner: safe on the relay thread.
    static bool set_text(const std::string& text);

    // Once; `handler` is called on the monitor thread until `stop_monitor` returns.
    void start_monitor(ClipboardChangeHandler handler);
    // Joins the monitor thread, also ending a read of the clipboard that is under way;
    // harmless when it never started or has stopped.
    void stop_monitor();

  private:
    // `get_text`, given up when `stop` is requested.
    static std::string read_text(std::stop_token stop);
    void monitor_thread(const std::stop_token& stop);
    // False once stopping: sleeps one poll interval otherwise.
    bool pause();

    ClipboardChangeHandler on_change_;
    std::thread worker_;
    std::atomic<bool> running_{false};
    std::string last_text_;
    // The change count read before `last_text_` at start, so that a change made while that
    // text was read is still reported.
    int64_t start_count_ = 0;
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::stop_source stopping_;  // requested by `stop_monitor`
};
