#pragma once

// One event of a WebSocket connection, as handed to the message callback.

#include <cstdint>
#include <functional>
#include <string>

namespace net {

// Wake: the time given to `WebSocket::wake_at` has come.
enum class WebSocketMessageType { Message, Open, Close, Error, Ping, Pong, Wake };

struct WebSocketMessage {
    WebSocketMessageType type = WebSocketMessageType::Message;
    // Message: the text or binary payload; Ping and Pong: the control frame's payload.
    std::string str;
    bool binary = false;
    // Close: the peer's close code and reason (1006 when the connection ended without one).
    uint16_t close_code = 0;
    std::string close_reason;
    // Error: what failed; never contains the URL's query.
    std::string error_reason;
};

using OnMessageCallback = std::function<void(const WebSocketMessage&)>;

}  // namespace net
