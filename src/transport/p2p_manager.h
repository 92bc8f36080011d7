#pragma once

// The peer-to-peer sessions, one per viewer session id that has signalled. Inbound signalling
// comes from the relay client; each session's outbound signalling leaves through the one
// signal callback, with the session's id.
//
// Threads: `handle_signal` and `remove_session` run on the relay thread; the signal callback
// is called on the sessions' peer-connection threads, with no lock of this class held.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/p2p_session.h"
#include "transport/session_callbacks.h"

class P2PManager {
  public:
    P2PManager() = default;
    // Every session is closed before the signal callback is let go.
    ~P2PManager();
    P2PManager(const P2PManager&) = delete;
    P2PManager& operator=(const P2PManager&) = delete;

    // Set once, before any signal arrives.
    void set_signal_callback(P2PSignalHandler callback);
    // Applies one inbound payload to the session with this id, made on its first signal.
    // Throws when a new session cannot be made (nothing is kept then).
    void handle_signal(const std::string& session_id, const std::string& payload);
    // Closes and forgets the session with this id, if there is one.
    void remove_session(const std::string& session_id);
    // False without a session for the id or without an open channel.
    bool try_send(const std::string& session_id, const std::vector<uint8_t>& bytes);

  private:
    P2PSession::SignalSender send_signal_for_session(const std::string& session_id);

    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<P2PSession>> sessions_;
    P2PSignalHandler signal_callback_;
};
