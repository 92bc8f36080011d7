/*
 * A minimal WebSocket server side for tests: WsListener binds a kernel-chosen loopback port and
 * accepts one connection at a time, handing each to a WsPeer that first completes the HTTP
 * upgrade. Bytes that arrive with the request are kept in pending_ and consumed before the socket
 * by every later read, so frames sent right after the handshake are not lost. Frames are parsed
 * and built by hand, reading masked client frames and writing unmasked, final frames.
 */
#include "support/ws_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace test {
namespace {

bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    // False on time-out as well as on a poll error.
    return ::poll(&p, 1, timeout_ms) > 0;
}

std::string accept_key(const std::string& request) {
    // The header name is found in a lowered copy, but the key is cut from the original because its
    // base64 value is case-sensitive; lowering keeps every offset the same.
    std::string lower = request;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const std::string name = "sec-websocket-key:";
    const size_t at = lower.find(name);
    if (at == std::string::npos) {
        return {};
    }
    size_t begin = at + name.size();
    while (begin < request.size() && request[begin] == ' ') {
        ++begin;
    }
    const std::string key = request.substr(begin, request.find("\r\n", begin) - begin);
    // The key joined with the protocol's fixed suffix, hashed with SHA-1 and base64-encoded, is
    // the value the client checks in the reply.
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    // Twenty digest bytes encode to 28 characters, plus the terminator EVP_EncodeBlock writes: 29
    // bytes.
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return reinterpret_cast<char*>(encoded);
}

}  // namespace

WsPeer::~WsPeer() {
    close_socket();
}

void WsPeer::close_socket() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool WsPeer::handshake(int status) {
    char buffer[4096];
    while (request_.find("\r\n\r\n") == std::string::npos) {
        // Each wait may last five seconds, so a request arriving in pieces can take longer in all.
        if (!wait_readable(fd_, 5000)) {
            return false;
        }
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        request_.append(buffer, static_cast<size_t>(n));
    }
    const size_t end = request_.find("\r\n\r\n") + 4;
    // Anything past the blank line is already frame data and is kept for the reads that follow.
    pending_ = request_.substr(end);
    request_.resize(end);
    std::string response;
    if (status == 101) {
        response =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
            accept_key(request_) + "\r\n\r\n";
    } else {
        response = "HTTP/1.1 " + std::to_string(status) +
                   " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    // MSG_NOSIGNAL turns a peer that has gone into a failed send instead of SIGPIPE; success needs
    // the whole response in one call.
    return ::send(fd_, response.data(), response.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(response.size());
}

bool WsPeer::read_exact(char* out, size_t length, int timeout_ms) {
    // Buffered bytes are used first, so a frame may be served partly from pending_ and partly from
    // the socket; the time-out applies to each wait, not to the whole read.
    const size_t from_pending = std::min(length, pending_.size());
    std::memcpy(out, pending_.data(), from_pending);
    pending_.erase(0, from_pending);
    size_t done = from_pending;
    while (done < length) {
        if (fd_ < 0 || !wait_readable(fd_, timeout_ms)) {
            return false;
        }
        const ssize_t n = ::recv(fd_, out + done, length - done, 0);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::optional<WsPeer::Frame> WsPeer::read_frame(int timeout_ms) {
    unsigned char head[2];
    if (!read_exact(reinterpret_cast<char*>(head), 2, timeout_ms)) {
        return std::nullopt;
    }
    uint64_t length = head[1] & 0x7F;
    // 126 announces a 2-byte length and 127 an 8-byte one, both big-endian: bytes 0x01 0x00 after
    // 126 give 256.
    if (length >= 126) {
        unsigned char extended[8];
        const size_t size = length == 126 ? 2 : 8;
        if (!read_exact(reinterpret_cast<char*>(extended), size, timeout_ms)) {
            return std::nullopt;
        }
        length = 0;
        for (size_t i = 0; i < size; ++i) {
            length = (length << 8) | extended[i];
        }
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    const bool masked = (head[1] & 0x80) != 0;
    if (masked && !read_exact(reinterpret_cast<char*>(mask), 4, timeout_ms)) {
        return std::nullopt;
    }
    Frame frame;
    // Only the low four bits are kept: the final-frame and reserved bits are not checked.
    frame.opcode = head[0] & 0x0F;
    frame.payload.resize(length);
    if (!read_exact(frame.payload.data(), length, timeout_ms)) {
        return std::nullopt;
    }
    for (size_t i = 0; masked && i < length; ++i) {
        frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
    }
    return frame;
}

bool WsPeer::send_frame(uint8_t opcode, std::string_view payload) {
    std::string frame;
    // Every frame is sent as final and unmasked; 125 bytes fit the first length byte, 300 become
    // 126, 0x01, 0x2C.
    frame += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        frame += static_cast<char>(payload.size());
    } else if (payload.size() <= 0xFFFF) {
        frame += static_cast<char>(126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xFF);
    } else {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame += static_cast<char>((payload.size() >> shift) & 0xFF);
        }
    }
    frame.append(payload);
    size_t sent = 0;
    // send may take only part of a large frame, so it loops until all bytes are out.
    while (sent < frame.size()) {
        const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool WsPeer::send_close(uint16_t code, std::string_view reason) {
    std::string payload;
    // The status code goes first in network order: 1000 becomes 0x03 0xE8.
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
    payload.append(reason);
    return send_frame(8, payload);
}

size_t WsPeer::discard(int timeout_ms) {
    // Bytes already buffered count toward the total.
    size_t total = pending_.size();
    pending_.clear();
    char buffer[1 << 16];
    // Reading continues as long as data keeps arriving within each wait, so a steady stream keeps
    // the call going past timeout_ms; it stops at the first quiet wait or end of stream.
    while (fd_ >= 0 && wait_readable(fd_, timeout_ms)) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        total += static_cast<size_t>(n);
    }
    return total;
}

WsListener::WsListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The zeroed port lets the kernel pick a free one, which getsockname then reads back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
}

WsListener::~WsListener() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::unique_ptr<WsPeer> WsListener::accept(int timeout_ms, int status) {
    if (!wait_readable(fd_, timeout_ms)) {
        return nullptr;
    }
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0) {
        return nullptr;
    }
    auto peer = std::make_unique<WsPeer>(fd);
    // A failed handshake destroys the peer, which closes its socket.
    if (!peer->handshake(status)) {
        return nullptr;
    }
    return peer;
}

}  // namespace test
