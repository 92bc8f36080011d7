#pragma once

// The relay connection's WebSocket client: one ws:// or wss:// connection, kept up by
// automatic reconnection, with thread-safe sends that never block.
//
// Threads: reading, writing, pings and pongs run on the client's I/O thread; events (open,
// close, error, messages, pings and pongs, and the wake asked for) go, in arrival order, to the
// message callback on a second thread of the client. A callback that blocks therefore holds back
// only the later events; once they amount to more than the backlog bound, reading pauses until the
// callback thread has caught up to half of it.
//
// TLS: wss:// verifies the server's certificate against the system trust store (OpenSSL's
// default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and its host name, with SNI, over
// TLS 1.2 or later.
//
// Sends made while the connection is not open are refused; sends that do not fit into the
// bounded outgoing queue are dropped and counted, except text messages and binary messages
// sent as `Delivery::Guaranteed` or `Delivery::Replaceable`, which are always queued (keep them
// small). Of the replaceable ones at most one per head waits: a newer one takes its place.
// Video frames (`Delivery::VideoFrame`, `Delivery::VideoKeyFrame`, whose head names their
// session) are also dropped once they have waited longer than the video age bound, with the
// frames of their head that build on them; `take_lost_video` tells which heads lost one. So
// that they wait where that bound reaches them, little is left unsent in the socket. No error
// text or log line holds the URL's query, where credentials travel.
//
// Settings are made before `start`. Called from the message callback itself, `stop` cannot
// wait for the callback thread, which then ends once the callback returns; the WebSocket must
// outlive that return.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transport/web_socket_message.h"

namespace net {

enum class ReadyState { Connecting, Open, Closing, Closed };
enum class Delivery {
    Droppable,
    Guaranteed,
    // Guaranteed, and replaces the waiting replaceable message with the same head: for
    // answers that a peer can ask for at will, of which only the newest matters.
    Replaceable,
    // Droppable, and dropped once stale; a frame that builds on the head's frame before it,
    // and one that starts over (a key frame).
    VideoFrame,
    VideoKeyFrame,
};

class WebSocket {
  public:
    static constexpr size_t kDefaultMaxMessageSize = 64u << 20;
    // The relay's text messages are its signalling: a P2P signal's payload is bounded to
    // 64 KiB, which JSON's escapes can make at most six times longer.
    static constexpr size_t kDefaultMaxTextMessageSize = 1u << 20;
    static constexpr size_t kDefaultMaxSendQueueBytes = 64u << 20;
    static constexpr size_t kDefaultMaxCallbackBacklogBytes = 64u << 20;
    // A few frames: older video would show the viewer the past.
    static constexpr std::chrono::milliseconds kDefaultMaxVideoAge{200};

    WebSocket();
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    void set_url(std::string url);
    // Zero turns pings off.
    void set_ping_interval(std::chrono::seconds interval);
    void enable_automatic_reconnection();
    void disable_automatic_reconnection();
    void set_min_wait_between_reconnection_retries(std::chrono::milliseconds wait);
    void set_max_wait_between_reconnection_retries(std::chrono::milliseconds wait);
    // Largest inbound message; a larger one ends the connection (close code 1009).
    void set_max_message_size(size_t bytes);
    // Largest inbound text message taken; a larger one is read and dropped, with a line, and
    // the connection stays.
    void set_max_text_message_size(size_t bytes);
    void set_max_send_queue_bytes(size_t bytes);
    void set_max_video_age(std::chrono::milliseconds age);
    void set_max_callback_backlog_bytes(size_t bytes);
    void set_on_message_callback(OnMessageCallback callback);

    // Starts the I/O and callback threads and the first connection attempt.
    void start();
    // Closes the connection with the code and reason, ends reconnection and joins both
    // threads. When a connection was open, the callback's last event is a Close with this
    // code and reason. Idempotent.
    void stop(uint16_t code = 1000, const std::string& reason = "Normal closure");

    // Queue one message for the open connection; false when it is not open or the message
    // was dropped. Thread-safe, never blocks.
    bool send_text(std::string text);
    bool send_binary(std::vector<uint8_t> data);
    // One text message sent as `Delivery::Replaceable`, under `key` in place of a head.
    bool send_replaceable_text(std::string key, std::string text);
    // One binary message made of `head` followed by `body`, without joining them first.
    bool send_binary(std::string_view head, std::vector<uint8_t> body,
                     Delivery delivery = Delivery::Droppable);

    // A Wake event reaches the message callback once `at` has come, in place of the one still
    // due, if any. Called from the message callback; none comes after `stop`.
    void wake_at(std::chrono::steady_clock::time_point at);
    // Drops the waiting replaceable message with this head, if any, and forgets the head's lost
    // video. Thread-safe.
    void withdraw(std::string_view head);
    // The heads whose video lost a frame to the age bound since the last call (each once, and
    // none that has had a key frame queued since), so that each can be sent a key frame; till
    // then their other frames are refused. Thread-safe.
    std::vector<std::string> take_lost_video();

    ReadyState ready_state() const;
    // Messages dropped because the outgoing queue was full, and video dropped as stale.
    uint64_t dropped_sends() const;
    // Bytes accepted for sending and not yet written.
    size_t queued_bytes() const;

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace net
