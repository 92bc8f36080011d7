#pragma once

// The server side of a WebSocket connection over plain sockets, for driving the client in
// tests and benchmarks: a listener on a free loopback port, the opening handshake, and
// unfragmented frames read (unmasked) and written.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace test {

class WsPeer {
  public:
    struct Frame {
        uint8_t opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
        std::string payload;
    };

    explicit WsPeer(int fd) : fd_(fd) {}
    ~WsPeer();
    WsPeer(const WsPeer&) = delete;
    WsPeer& operator=(const WsPeer&) = delete;

    // Reads the request and answers 101 (switching), or `status` to refuse.
    bool handshake(int status = 101);
    const std::string& request() const { return request_; }

    // Nothing on time-out, end of stream or a malformed frame.
    std::optional<Frame> read_frame(int timeout_ms = 5000);
    bool send_frame(uint8_t opcode, std::string_view payload);
    bool send_close(uint16_t code, std::string_view reason);
    // Reads and throws away whatever arrives for the time given; the byte count.
    size_t discard(int timeout_ms);
    // Ends the connection without a closing handshake.
    void close_socket();

  private:
    bool read_exact(char* out, size_t length, int timeout_ms);

    int fd_;
    std::string request_;
    std::string pending_;  // bytes read past the handshake request
};

class WsListener {
  public:
    WsListener();
    ~WsListener();
    WsListener(const WsListener&) = delete;
    WsListener& operator=(const WsListener&) = delete;

    uint16_t port() const { return port_; }
    // The next connection, handshake done with `status`; nothing on time-out.
    std::unique_ptr<WsPeer> accept(int timeout_ms = 5000, int status = 101);

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace test
