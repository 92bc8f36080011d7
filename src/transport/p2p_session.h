#pragma once

// One viewer's peer-to-peer attempt: a peer connection that answers the viewer's offer, takes
// its ICE candidates and accepts the data channel it opens. The agent's own signalling (its
// answer and local candidates) leaves as compact JSON text through the sender. Nothing is
// read from the channel; `send` writes on it once it is open.
//
// Threads: `handle_signal` runs on the relay thread; the peer connection's callbacks on its
// own thread (the sender is called there). Destruction waits until no callback runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/web_rtc_peer.h"

class P2PSession {
  public:
    using SignalSender = std::function<void(const std::string& json)>;

    // Throws when the peer connection cannot be made; nothing is left half-built.
    explicit P2PSession(SignalSender send_signal);
    ~P2PSession();
    P2PSession(const P2PSession&) = delete;
    P2PSession& operator=(const P2PSession&) = delete;

    // One inbound signalling payload ("offer", "answer" or "candidate"); a payload that does
    // not apply is logged and changes nothing.
    void handle_signal(const std::string& text);
    // True when the bytes went out as one message on the open data channel.
    bool send(const std::vector<uint8_t>& bytes);

  private:
    void setup_peer_connection();
    void send_json(const std::string& text);
    void accept_channel(std::shared_ptr<WebRtcPeer::Channel> channel);

    SignalSender send_signal_;
    std::shared_ptr<WebRtcPeer> pc_;
    std::shared_ptr<WebRtcPeer::Channel> channel_;
    std::mutex channel_mutex_;
};
