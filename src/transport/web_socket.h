#pragma once

// The relay connection's WebSocket client: one ws:// or wss:// connection, kept up by
// automatic reconnection, with thread-safe sends that never block.
//
// Threads: reading, writing, pings and pongs run on the client's I/O thread; events (open,
// close, error, messages, pings and pongs) go, in arrival order, to the message callback on a
// second thread of the client. A callback that blocks therefore holds back only the later
// events; once they amount to more than the backlog bound, reading pauses until the callback
// thread has caught up to half of it.
//
// TLS: wss:// verifies the server's certificate against the system trust store (OpenSSL's
// default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and its host name, with SNI, over
// TLS 1.2 or later.
//
// Sends made while the connection is not open are refused; sends that do not fit into the
// bounded outgoing queue are dropped and counted, except text messages and binary messages
// sent as `Delivery::Guaranteed` or `Delivery::Replaceable`, which are always queued (keep them
// small). Of the replaceable ones at most one per head waits: a newer one takes its place. No
// error text or log line holds the URL's query, where credentials travel.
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
};

class WebSocket {
  public:
    static constexpr size_t kDefaultMaxMessageSize = 64u << 20;
    static constexpr size_t kDefaultMaxSendQueueBytes = 64u << 20;
    static constexpr size_t kDefaultMaxCallbackBacklogBytes = 64u << 20;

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
    void set_max_send_queue_bytes(size_t bytes);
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
    // One binary message made of `head` followed by `body`, without joining them first.
    bool send_binary(std::string_view head, std::vector<uint8_t> body,
                     Delivery delivery = Delivery::Droppable);

    // Drops the waiting replaceable message with this head, if any. Thread-safe.
    void withdraw(std::string_view head);

    ReadyState ready_state() const;
    // Messages dropped because the outgoing queue was full.
    uint64_t dropped_sends() const;
    // Bytes accepted for sending and not yet written.
    size_t queued_bytes() const;

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace net
