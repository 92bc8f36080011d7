#pragma once

// The peer-to-peer sessions, one per viewer session id that has signalled. Inbound signalling
// comes from the relay client; each session's outbound signalling leaves through the one
// signal callback, with the session's id.
//
// Threads: `handle_signal` and `remove_session` run on the relay thread; the signal callback
// is called on the sessions' peer-connection threads, with no lock of this class held. A
// removed session is closed on a thread of its own, so the relay thread never waits for it.
//
// Each peer connection costs about 7 threads and 30 descriptors (more with each further
// m-line), and every admitted viewer may signal: there are at most kMaxPeerConnections at a
// time, those still closing included, and the lines of refused signals are rate-limited
// together. A place is taken only by a session's first offer that is read (a signal before it
// has nothing to apply to and is dropped), and a session not connected within the connect
// bound gives its place back: it is closed, as a removed one, when the next signal comes.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/p2p_session.h"
#include "transport/p2p_session_closer.h"
#include "transport/session_callbacks.h"
#include "transport/wire/log_rate_limiter.h"

class P2PManager {
  public:
    // With the most m-lines an offer may have, these stay below 500 descriptors, within a
    // soft limit of 1024 beside what the rest of the agent holds.
    static constexpr size_t kMaxPeerConnections = 8;

    using Clock = std::chrono::steady_clock;
    // A viewer's ICE checks end within some 10 to 25 s, whether they found a path or not;
    // one that is not connected by then holds its place for nothing.
    static constexpr std::chrono::seconds kConnectBound{30};

    explicit P2PManager(
        Clock::duration connect_bound = kConnectBound,
        std::function<Clock::time_point()> now = [] { return Clock::now(); });
    // Every session is closed before the signal callback is let go.
    ~P2PManager();
    P2PManager(const P2PManager&) = delete;
    P2PManager& operator=(const P2PManager&) = delete;

    // Set once, before any signal arrives.
    void set_signal_callback(P2PSignalHandler callback);
    // Applies one inbound payload to the session with this id, made on its first offer while
    // there is room for one more ("P2P signal handling error" otherwise, as for a payload that
    // is not read: see P2PSignal). Throws when a new session cannot be made (nothing is kept
    // then).
    void handle_signal(const std::string& session_id, const std::string& payload);
    // Forgets the session with this id, if there is one, and has it closed.
    void remove_session(const std::string& session_id);
    // False without a session for the id or without an open channel.
    bool try_send(const std::string& session_id, const std::vector<uint8_t>& bytes);

  private:
    struct Place {
        std::unique_ptr<P2PSession> session;
        Clock::time_point since;
    };
    using Places = std::map<std::string, Place>;

    P2PSession::SignalSender send_signal_for_session(const std::string& session_id);
    // Under mutex_.
    Places::iterator take_place(const std::string& session_id);
    void close(Places::iterator it);
    void close_unconnected();

    const Clock::duration connect_bound_;
    const std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    Places sessions_;
    P2PSignalHandler signal_callback_;
    // Under mutex_: the lines of every refused signal, of every session.
    LogRateLimiter error_lines_;
    // Under mutex_: the lines of sessions closed for not connecting.
    LogRateLimiter unconnected_lines_;
    // Its sessions' callbacks reach signal_callback_: it goes first.
    P2PSessionCloser closer_;
};
