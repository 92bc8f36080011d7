#pragma once

// One viewer's peer-to-peer attempt: a peer connection that answers the viewer's offer, takes
// its ICE candidates and accepts the data channel it opens. The agent's own signalling (its
// answer and local candidates) leaves as compact JSON text through the sender. Nothing is
// read from the channel; `send` writes on it once it is open.
//
// Threads: `handle_signal` runs on the relay thread; the peer connection's callbacks on its
// own thread (the sender is called there). Destruction waits until no callback runs.
//
// A viewer can signal at any rate and name its channel as it likes: the lines that either
// causes are rate-limited, and what they quote of the viewer's text is escaped and cut short.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "transport/p2p_signal.h"
#include "transport/web_rtc_peer.h"
#include "transport/wire/log_rate_limiter.h"

class P2PSession {
  public:
    using SignalSender = std::function<void(const std::string& json)>;
    // The most of a viewer's text (a channel label, an error that quotes a signal) that one
    // log line shows.
    static constexpr size_t kShownBytes = 300;

    // Throws when the peer connection cannot be made; nothing is left half-built.
    explicit P2PSession(SignalSender send_signal);
    // The same, with the lines of refused signals counted against `error_lines`, which
    // several sessions may share: it must outlive the session, and calls of `handle_signal`
    // on the sessions that share it must not overlap.
    P2PSession(SignalSender send_signal, LogRateLimiter& error_lines);
    ~P2PSession();
    P2PSession(const P2PSession&) = delete;
    P2PSession& operator=(const P2PSession&) = delete;

    // One inbound signalling payload ("offer", "answer" or "candidate"); a payload that does
    // not apply is logged and changes nothing.
    void handle_signal(const std::string& text);
    // The same, read already.
    void handle_signal(const P2PSignal& signal);
    // Whether the peer connection has been connected at some time (any thread).
    bool connected() const { return connected_; }
    // True when the bytes went out as one message on the open data channel.
    bool send(const std::vector<uint8_t>& bytes);

    // "P2P signal handling error: " and the reason, if `lines` lets one more line through
    // now (after the count of those it left out before, if any).
    static void log_signal_error(LogRateLimiter& lines, std::string_view reason);

  private:
    void setup_peer_connection();
    void send_json(const std::string& text);
    void accept_channel(std::shared_ptr<WebRtcPeer::Channel> channel);
    // Whether a line about the channel may be written now (after the count of those left out
    // before, if any).
    bool admit_channel_line();

    SignalSender send_signal_;
    std::shared_ptr<WebRtcPeer> pc_;
    std::shared_ptr<WebRtcPeer::Channel> channel_;
    std::mutex channel_mutex_;
    std::atomic<bool> connected_{false};
    LogRateLimiter own_error_lines_;
    LogRateLimiter& error_lines_;
    // The peer connection's thread only (and the destructor, once that has stopped).
    LogRateLimiter channel_lines_;
};
