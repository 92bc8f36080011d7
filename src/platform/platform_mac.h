#pragma once

// The platform layer: the application loop and its stop, the approval dialog, opening URLs and
// files, the system description, and the operations that have no effect on this platform.

#include <cstdint>
#include <functional>
#include <string>

// The agent's entry: runs on the agent thread and returns the process's exit code.
using AgentFunction = std::function<int32_t()>;

class Platform {
  public:
    // Main thread only (the process's initial thread). Runs the application loop there and
    // the agent function on a new thread; returns the function's result once the loop has
    // ended and that thread has been joined. The loop ends within 100 ms of a stop request
    // made while it runs, or of the function's return.
    static int32_t run_app(const AgentFunction& fn);
    // Asks the loop to end. Any thread, and signal handlers: one lock-free atomic store.
    static void request_stop();

    // Asks the person in a modal dialog ("Allow" or "Deny"); true only for "Allow". Any thread:
    // the dialog runs on the main thread and the caller waits for the answer. False at once
    // when the loop has ended, when it ends while the dialog is open (the dialog closes), and
    // when there is no display to ask on.
    static bool confirm(const std::string& title, const std::string& message);
    // The same, and the dialog also closes, declining, once `still_asked` (called on the main
    // thread every few tenths of a second while the dialog is open) is false: whoever asked
    // has gone.
    static bool confirm(const std::string& title, const std::string& message,
                        const std::function<bool()>& still_asked);

    // Open with the user's default application; an invalid URL is ignored. Nothing is
    // reported either way.
    static void open_url(const std::string& url);
    static void open_path(const std::string& path);

    // The system and its release: "Debian " and the first line of /etc/debian_version here
    // (for example "Debian 12.11"), "Debian" alone when that cannot be read.
    static std::string os_description();

    // No effect on this platform.
    static void hide_console();
    static bool enable_autostart(const std::string& path);
    static bool disable_autostart();
    static void relaunch_detached(const std::string& path);

    // The auth token at rest. protect_secret keeps the secret in the platform's secret storage
    // under an item of its own, new for every call, and returns a marker naming that item
    // (never the secret itself); the empty text stays empty, and a secret that cannot be
    // stored gives the empty text. Since every call has its own item, a marker that a file
    // already holds goes on standing for the same secret until that item is discarded.
    // unprotect_secret turns such a marker back into the secret, gives the empty text when the
    // storage or the item is missing, and returns any other value unchanged (a token stored in
    // clear).
    static std::string protect_secret(const std::string& secret);
    static std::string unprotect_secret(const std::string& stored);
    // Forgets the secret behind a marker of protect_secret: one that was never put to use.
    // Any other value is left alone.
    static void discard_secret(const std::string& stored);
    // Forgets every secret that protect_secret kept except the one behind `kept` (all of them
    // when `kept` is no marker): the secrets that no stored value names any more. Failures are
    // logged by the storage and otherwise ignored.
    static void discard_other_secrets(const std::string& kept);
};
