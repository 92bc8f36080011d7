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
// Sessions outlive a drop of the connection, since the relay may bring their viewers back,
// but not for long unheard: a session that was there when the connection came back is ended,
// as a "session_end" would end it, once the grace period has passed without a word for it over
// the new connection (any binary message for its id, a P2P signal, a new request). A relay
// that restarted has forgotten such sessions, and its viewers may never come back. When the
// table is full, such a session also makes room for a new request at once.
//
// A relay or viewer can send anything at any rate: the table is bounded, only well-formed
// session ids are admitted, and the lines that relay messages cause here are rate-limited.
// What one session repeats is cut per session and, since new ids cost the relay nothing, for
// all sessions together. The first line of each kind of a session passes a roomier bound of
// first lines instead, so that what other sessions repeat cannot hide it; only a relay making
// new sessions faster than any real use does has some of those counted instead of shown.
// Peer-supplied text is escaped and cut short in log lines, and at most one key-exchange reply
// per session waits to be sent.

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
#include "transport/session_callbacks.h"
#include "transport/web_socket.h"
#include "transport/wire/log_rate_limiter.h"

class WsClient {
  public:
    static constexpr size_t kSessionIdSize = 36;
    static constexpr size_t kMaxSessions = 256;
    // Twice the longest wait between two attempts to reconnect: a viewer that retries like the
    // agent is back within one such wait of the relay, with as long again to say something.
    static constexpr std::chrono::milliseconds kDefaultCarryOverGrace{60000};
    // The bound of the first lines of each kind that sessions cause (start, key exchange, key
    // exchange failure, end): a full table, and every place of it taken anew once (a relay
    // that restarted and its viewers coming back), has them all shown. A relay that makes up
    // ids without end gets some eight lines of each kind a second.
    static constexpr size_t kFirstLinesBurst = 2 * kMaxSessions;
    static constexpr std::chrono::seconds kFirstLinesWindow{60};

    // Video older than `max_video_age` is not sent: its sessions are sent a key frame instead.
    // A session carried over a reconnection ends `carry_over_grace` after it unless heard from.
    explicit WsClient(std::chrono::milliseconds max_video_age = net::WebSocket::kDefaultMaxVideoAge,
                      std::chrono::milliseconds carry_over_grace = kDefaultCarryOverGrace);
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
    // of the connection (for the grace period once it is back), but nothing reaches them until
    // it is back, so nothing needs to be made for them meanwhile.
    bool has_sessions() const;
    // True while a ready session cannot show the stream before a key frame (it has just become
    // ready, lost a video frame, also one that waited too long to be sent, or the connection
    // came back) and one could reach it now: the connection is up and the outgoing queue has
    // room.
    bool wants_key_frame();
    // Encrypts the message once per ready session and sends it to each.
    void send_to_all_sessions(const std::vector<uint8_t>& message);
    // How many ready sessions a message was meant for, and how many of them it was queued to
    // (the others had no room for it in the outgoing queue, or could not seal it).
    struct Fanout {
        size_t ready = 0;
        size_t queued = 0;
    };
    // Like `send_to_all_sessions`, for a message that is no video, leaving out `excluded`.
    Fanout send_to_sessions_except(const std::vector<uint8_t>& message,
                                   const std::set<std::string>& excluded);
    void send_p2p_signal(const std::string& session_id, const std::string& payload);
    void send_text(const std::string& text);

    void set_approval_callback(ApprovalCallback callback);
    void on_session_event(SessionEventHandler handler);
    void on_p2p_signal(P2PSignalHandler handler);
    void on_binary_message(BinaryMessageHandler handler);
    // Told of every "session_end", every refused request and every session ended unheard
    // after a reconnection.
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
    using Clock = std::chrono::steady_clock;

    // The lines of one kind that sessions cause: each session's first one passes `first`, and
    // what a session repeats passes its own limiter and then `repeats`.
    struct LineKind {
        LogRateLimiter first{kFirstLinesBurst, kFirstLinesWindow};
        LogRateLimiter repeats;

        LogRateLimiter for_session() { return LogRateLimiter::under(repeats, first); }
    };
    // One session's limits, under the client's: kept when a new request replaces the session,
    // so that what one id repeats is cut.
    struct SessionLines {
        LogRateLimiter started;
        LogRateLimiter exchanged;
        LogRateLimiter exchange_failed;
        // Messages dropped, under the client's session_lines_.
        LogRateLimiter dropped;

        void report_left_out(const std::string& shown_id);
    };
    struct Session {
        std::unique_ptr<E2ECrypto> crypto;
        // Under the client's session lock.
        SessionLines lines;
        // The viewer has no picture to build on: the session has just become ready, or one of
        // its video frames was lost (dropped for want of room or, later, for its age). Later
        // frames do not decode before a key frame, so none but a key frame is sent.
        bool awaiting_key_frame = false;
        // It was there when the connection came back, and nothing has come for it since.
        bool carried_over = false;
    };
    using SessionTable = std::map<std::string, Session>;

    void handle_relay_message(const net::WebSocketMessage& message);
    void handle_open();
    void handle_text(const std::string& text);
    void handle_binary(const std::string& frame);
    void approve_session(const std::string& session_id);
    void end_session(const std::string& session_id);
    bool make_room_for(const std::string& session_id);
    void end_sessions_not_heard_from();
    void close_unheard(const std::vector<std::string>& session_ids, const char* why);
    // Under the session lock: the session of this id, if any, now heard from.
    SessionTable::iterator heard_from(const std::string& session_id);
    SessionLines new_session_lines();
    void handle_p2p_signal(const std::string& session_id, const std::string& payload);
    void handle_key_exchange(const std::string& session_id,
                             const std::vector<uint8_t>& viewer_public_key);
    void decrypt_and_dispatch(const std::string& session_id, const uint8_t* payload, size_t length);
    void fire_session_event();
    void fire_session_closed(const std::string& session_id);
    // Marks every session as carried over; false when there was none.
    bool carry_sessions_over();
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
    std::array<LineLimit, 10> locked_line_limits();
    void report_held_counts();
    void report_left_out_lines();

    const std::chrono::milliseconds max_video_age_;
    const std::chrono::milliseconds carry_over_grace_;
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
    // sessions share (those of their E2ECrypto and of their dropped messages), and those of
    // "Session started", "Key exchange complete" and "Key exchange failed".
    E2ECrypto::SharedLines crypto_lines_;
    LogRateLimiter session_lines_;
    LineKind started_lines_;
    LineKind exchange_lines_;
    LineKind exchange_failed_lines_;
    SessionTable sessions_;
    // When the sessions carried over the last reconnection end unless heard from.
    Clock::time_point carried_until_{};
    // Refused ids, at most kMaxSessions of them, oldest first in denial_order_.
    std::set<std::string> denied_sessions_;
    std::deque<std::string> denial_order_;
    // Relay thread only: lines about requests refused, frames for ids without a session, ends
    // of sessions had (each the one end of its session: a bound of first lines) and of
    // sessions never had, and malformed text messages.
    LogRateLimiter request_lines_;
    LogRateLimiter stranger_lines_;
    LogRateLimiter ended_lines_{kFirstLinesBurst, kFirstLinesWindow};
    LogRateLimiter end_lines_;
    LogRateLimiter text_lines_;
};
