#pragma once

// The agent's link to the relay: one WebSocket connection that carries every viewer session,
// the table of those sessions with their approval and key exchange, and the encrypted fan-out
// of agent messages to every ready session.
//
// Threads: every inbound relay event is handled on the relay thread (the WebSocket's callback
// thread), one at a time in arrival order. `has_sessions`, `send_to_all_sessions` and
// `send_p2p_signal` may be called from any thread. Callbacks are registered before `connect`
// and never while the connection runs.
//
// A relay or viewer can send anything at any rate: the table is bounded, only well-formed
// session ids are admitted, and the lines that relay messages cause here are rate-limited:
// those of one session per session, and all of them together for all sessions, since new
// ids cost the relay nothing. Peer-supplied text is escaped and cut short in log lines, and
// at most one key-exchange reply per session waits to be sent.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "transport/e2e_crypto.h"
#include "transport/log_rate_limiter.h"
#include "transport/session_callbacks.h"
#include "transport/web_socket.h"

class WsClient {
  public:
    static constexpr size_t kSessionIdSize = 36;
    static constexpr size_t kMaxSessions = 256;

    // Video older than `max_video_age` is not sent: its sessions are sent a key frame instead.
    explicit WsClient(
        std::chrono::milliseconds max_video_age = net::WebSocket::kDefaultMaxVideoAge);
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;
    WsClient(WsClient&&) = delete;
    WsClient& operator=(WsClient&&) = delete;

    // Starts the connection and waits up to 5 s for it to open; true when it did. On false
    // the client goes on trying in the background until `disconnect`.
    bool connect(const std::string& server_url, const std::string& machine_id,
                 const std::string& token);
    // The same, but the wait also ends, at the latest one poll later, once `keep_waiting` is
    // false (a stop of the process): the result is then whether the connection had opened.
    bool connect(const std::string& server_url, const std::string& machine_id,
                 const std::string& token, const std::atomic<bool>& keep_waiting);
    // Closes with 1000 "Normal closure", stops reconnecting and the relay thread, and forgets
    // every session (refusals are kept).
    void disconnect();

    // True while a ready session can be sent to: the connection is up. Sessions outlive a drop
    // of the connection, but nothing reaches them until it is back, so nothing needs to be made
    // for them meanwhile.
    bool has_sessions() const;
    // True while a ready session cannot show the stream before a key frame (it has just become
    // ready, lost a video frame, also one that waited too long to be sent, or the connection
    // came back) and one could reach it now: the connection is up and the outgoing queue has
    // room.
    bool wants_key_frame();
    // Encrypts the message once per ready session and sends it to each.
    void send_to_all_sessions(const std::vector<uint8_t>& message);
    void send_p2p_signal(const std::string& session_id, const std::string& payload);
    void send_text(const std::string& text);

    void set_approval_callback(ApprovalCallback callback);
    void on_session_event(SessionEventHandler handler);
    void on_p2p_signal(P2PSignalHandler handler);
    void on_binary_message(BinaryMessageHandler handler);
    // Told of every "session_end" and every refused request.
    void on_session_closed(SessionClosedHandler handler);
    // Told of every failed key exchange of an admitted session.
    void on_key_exchange_failed(KeyExchangeFailedHandler handler);
    // Told of every approved request that replaced a session's record.
    void on_session_replaced(SessionReplacedHandler handler);
    // Told whenever the open connection closes or fails, `disconnect` included.
    void on_connection_lost(ConnectionLostHandler handler);

    // server_url + "/ws/agent?machine_id=" + machine id + "&token=" + token, with a leading
    // "https://" or "http://" turned into "wss://" or "ws://".
    static std::string relay_url(const std::string& server_url, const std::string& machine_id,
                                 const std::string& token);

  private:
    struct Session {
        std::unique_ptr<E2ECrypto> crypto;
        // Under the client's session_lines_.
        LogRateLimiter lines;
        // The viewer has no picture to build on: the session has just become ready, or one of
        // its video frames was lost (dropped for want of room or, later, for its age). Later
        // frames do not decode before a key frame, so none but a key frame is sent.
        bool awaiting_key_frame = false;
    };
    using SessionTable = std::map<std::string, Session>;

    void handle_relay_message(const net::WebSocketMessage& message);
    void handle_text(const std::string& text);
    void handle_binary(const std::string& frame);
    void approve_session(const std::string& session_id);
    void end_session(const std::string& session_id);
    void handle_p2p_signal(const std::string& session_id, const std::string& payload);
    void handle_key_exchange(const std::string& session_id,
                             const std::vector<uint8_t>& viewer_public_key);
    void decrypt_and_dispatch(const std::string& session_id, const uint8_t* payload, size_t length);
    void fire_session_event();
    void fire_session_closed(const std::string& session_id);
    void await_key_frames();
    // Under the session lock.
    void await_key_frames_after_lost_video();
    int32_t ready_sessions() const;
    void erase_session(SessionTable::iterator it);
    void remember_denial(const std::string& session_id);
    bool forget_denial(const std::string& session_id);
    struct LineLimit {
        LogRateLimiter& limiter;
        spdlog::level::level_enum level;
    };
    std::array<LineLimit, 5> relay_thread_line_limits();
    std::array<LineLimit, 6> locked_line_limits();
    void report_held_counts();
    void report_left_out_lines();

    const std::chrono::milliseconds max_video_age_;
    net::WebSocket ws_;
    BinaryMessageHandler binary_handler_;
    SessionClosedHandler session_closed_handler_;
    KeyExchangeFailedHandler key_exchange_failed_handler_;
    SessionReplacedHandler session_replaced_handler_;
    ConnectionLostHandler connection_lost_handler_;
    P2PSignalHandler p2p_signal_handler_;
    SessionEventHandler session_event_handler_;
    ApprovalCallback approval_callback_;
    std::atomic<int32_t> last_ready_count_{-1};
    std::atomic<bool> connected_{false};
    mutable std::mutex sessions_mutex_;
    // Under the session lock, and ahead of the table, whose sessions use them: the limits all
    // sessions share (those of their E2ECrypto and of their own lines), and those of
    // "Session started" and "Key exchange complete".
    E2ECrypto::SharedLines crypto_lines_;
    LogRateLimiter session_lines_;
    LogRateLimiter started_lines_;
    LogRateLimiter exchange_lines_;
    SessionTable sessions_;
    // Refused ids, at most kMaxSessions of them, oldest first in denial_order_.
    std::set<std::string> denied_sessions_;
    std::deque<std::string> denial_order_;
    // Relay thread only: lines about requests refused, frames for ids without a session, ends
    // of sessions had and of sessions never had, and malformed text messages.
    LogRateLimiter request_lines_;
    LogRateLimiter stranger_lines_;
    LogRateLimiter ended_lines_;
    LogRateLimiter end_lines_;
    LogRateLimiter text_lines_;
};
