#pragma once

// Plain text between the host's clipboard and the viewers: reads and writes the general
// pasteboard, and a monitor thread that polls its change count every 300 ms and hands each
// new text to a callback, with the viewer sessions that sent it, so that it is not sent back to
// them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

// Takes the new clipboard text and the sessions that sent it (none: the host's own copy);
// called on the monitor thread.
using ClipboardChangeHandler =
    std::function<void(const std::string& text, const std::set<std::string>& senders)>;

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
    // Whether `text` up to its first zero byte is valid UTF-8, which `set_text` requires.
    static bool is_text(const std::string& text);
    // Replaces the pasteboard's content with the text up to its first zero byte; the
    // pasteboard's answer. Bytes that are not valid UTF-8 are refused (false) and the content
    // stays as it was. Never waits for the clipboard's owner: safe on the relay thread.
    static bool set_text(const std::string& text);
    // `set_text` on behalf of a viewer session: when the monitor reports the text, it names the
    // session among its senders. Any thread.
    bool set_text_from(const std::string& session_id, const std::string& text);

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
    // The sessions that sent `text`, as the monitor reports it; `seen` is the viewers' write
    // count when the change that brought `text` was noticed.
    std::set<std::string> take_senders(const std::string& text, uint64_t seen);
    uint64_t viewer_writes();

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
    // The last text written for viewers and who sent it, until the monitor reports it or a
    // later change replaces it. The count tells a replacement from a write not yet seen.
    std::mutex senders_mutex_;
    std::string sent_text_;
    std::set<std::string> senders_;
    uint64_t viewer_writes_ = 0;
};
