/*
 * Tests the net::WebSocket client against a peer on loopback that the test drives frame by frame.
 * Events records each callback under a mutex and can block the callback on a data message to act
 * as a slow consumer. The fixture points the client at the listener with a token in the query and
 * routes callbacks into Events. open() starts the client, accepts the TCP peer and waits for the
 * Open event, and every test uses it before touching the peer. The tests cover ordering, answering
 * pings while the callback is blocked, read pausing under backlog, size bounds, stop,
 * reconnection, keeping the query out of error text, the send-queue bound and periodic pings.
 */
#include "transport/web_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/ws_peer.h"

namespace {

using namespace std::chrono_literals;
using net::WebSocketMessage;
using Type = net::WebSocketMessageType;

// Records every event the client hands to its callback; the callback can be held shut.
class Events {
  public:
    void on_message(const WebSocketMessage& message) {
        {
            std::unique_lock lock(mutex_);
            // Only Message events block, so Open, Ping and Close pass through while held. The
            // blocked message is stored only after release, which keeps the recorded order.
            if (hold_ && message.type == Type::Message) {
                held_ = true;
                // The wake lets wait_held see held_ before this thread sleeps on the same
                // condition.
                changed_.notify_all();
                changed_.wait(lock, [&] { return !hold_; });
            }
            events_.push_back(message);
        }
        // Notifying after the lock is dropped wakes wait and wait_count with the new event
        // visible.
        changed_.notify_all();
    }

    void hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }
    bool wait_held(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        // held_ is never cleared, so this reports whether any message has been blocked; it is
        // false on timeout.
        return changed_.wait_for(lock, timeout, [&] { return held_; });
    }
    // The first event of the type from index `from` on.
    std::optional<WebSocketMessage> wait(Type type, size_t from = 0,
                                         std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        std::optional<WebSocketMessage> found;
        // The predicate rescans from `from` on each wake. For example, after a reconnect, from = 2
        // skips the first Open at index 0 and the Close at index 1. On timeout, found stays empty.
        changed_.wait_for(lock, timeout, [&] {
            for (size_t i = from; i < events_.size(); ++i) {
                if (events_[i].type == type) {
                    found = events_[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    size_t wait_count(size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
        // The actual count is returned so that ASSERT_EQ on it shows how many events fell short.
        return events_.size();
    }
    std::vector<WebSocketMessage> all() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    size_t size() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<WebSocketMessage> events_;
    bool hold_ = false;
    bool held_ = false;
};

class WebSocketTest : public testing::Test {
  protected:
    void SetUp() override {
        // The query carries a token so that later tests can check it never shows up in error text
        // or logs.
        ws_.set_url("ws://127.0.0.1:" + std::to_string(listener_.port()) +
                    "/ws/agent?machine_id=m&token=secret-token");
        ws_.set_on_message_callback([this](const WebSocketMessage& m) { events_.on_message(m); });
    }

    // The assertions are non-fatal, so the returned peer can be null; callers dereference it.
    std::unique_ptr<test::WsPeer> open() {
        ws_.start();
        auto peer = listener_.accept();
        EXPECT_TRUE(peer);
        EXPECT_TRUE(events_.wait(Type::Open));
        return peer;
    }

    // The next frame that is not a ping from the client.
    static std::optional<test::WsPeer::Frame> next_data(test::WsPeer& peer) {
        for (;;) {
            auto frame = peer.read_frame();
            // The client may ping on its own at any time (opcode 9). Skipping pings keeps data
            // frames in order, and a failed read returns nullopt.
            if (!frame || frame->opcode != 9) {
                return frame;
            }
        }
    }

    test::WsListener listener_;
    Events events_;
    // Members are destroyed in reverse order, so ws_ goes first, while the Events its callback
    // calls into still exists.
    net::WebSocket ws_;
};

TEST_F(WebSocketTest, CarriesMessagesBothWaysInOrder) {
    // Sending before start returns false rather than queuing.
    EXPECT_FALSE(ws_.send_text("too early"));
    auto peer = open();
    EXPECT_NE(peer->request().find("GET /ws/agent?machine_id=m&token=secret-token HTTP/1.1"),
              std::string::npos);
    EXPECT_EQ(ws_.ready_state(), net::ReadyState::Open);

    ASSERT_TRUE(ws_.send_text("hello"));
    ASSERT_TRUE(ws_.send_binary(std::vector<uint8_t>{1, 2, 3}));
    // The two-part binary send must arrive as one frame, "head:body", so the parts are joined
    // before sending.
    ASSERT_TRUE(ws_.send_binary("head:", std::vector<uint8_t>{'b', 'o', 'd', 'y'}));
    const std::vector<std::pair<uint8_t, std::string>> expected = {
        {1, "hello"}, {2, "\x01\x02\x03"}, {2, "head:body"}};
    for (const auto& [opcode, payload] : expected) {
        auto frame = next_data(*peer);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode, opcode);
        EXPECT_EQ(frame->payload, payload);
    }

    peer->send_frame(1, "text in");
    // The explicit length of 4 keeps the leading NUL byte, which checks that binary payloads are
    // not cut at zero.
    peer->send_frame(2, std::string("\0bin", 4));
    peer->send_frame(9, "are you there");
    peer->send_close(4001, "bye");
    // The client answered the ping by itself, then the close; the server then ends TCP.
    auto pong = peer->read_frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 10);
    EXPECT_EQ(pong->payload, "are you there");
    auto echo = peer->read_frame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->opcode, 8);
    peer->close_socket();
    auto close = events_.wait(Type::Close);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->close_code, 4001);
    EXPECT_EQ(close->close_reason, "bye");

    const auto all = events_.all();
    // Five events: Open, the text, the binary, the Ping and the Close. The binary flag is what
    // tells the two data messages apart.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].type, Type::Open);
    EXPECT_EQ(all[1].str, "text in");
    EXPECT_FALSE(all[1].binary);
    EXPECT_EQ(all[2].str, std::string("\0bin", 4));
    EXPECT_TRUE(all[2].binary);
    EXPECT_EQ(all[3].type, Type::Ping);
    EXPECT_EQ(all[4].type, Type::Close);
    EXPECT_FALSE(ws_.send_text("after close"));
}

TEST_F(WebSocketTest, BlockedCallbackStallsNeitherSendsNorPongs) {
    auto peer = open();
    events_.hold();
    peer->send_frame(1, "first");
    ASSERT_TRUE(events_.wait_held());
    peer->send_frame(1, "second");
    // The first message is blocked in the callback, so this ping and the send below must still be
    // handled while the callback is stuck.
    peer->send_frame(9, "ping");
    ASSERT_TRUE(ws_.send_text("meanwhile"));
    std::vector<uint8_t> seen;
    for (int i = 0; i < 2; ++i) {
        auto frame = peer->read_frame();
        ASSERT_TRUE(frame);
        seen.push_back(frame->opcode);
    }
    // The pong and the text can be written in either order, so they are compared after sorting.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<uint8_t>{1, 10}));
    EXPECT_EQ(events_.size(), 1u);  // only the open went through

    events_.release();
    ASSERT_EQ(events_.wait_count(4), 4u);
    const auto all = events_.all();
    EXPECT_EQ(all[1].str, "first");
    EXPECT_EQ(all[2].str, "second");
    EXPECT_EQ(all[3].type, Type::Ping);
}

TEST_F(WebSocketTest, ReadingPausesWhileTheCallbackIsFarBehind) {
    // 256 << 10 is 262144 bytes, which is four of the 64 KiB messages sent below.
    ws_.set_max_callback_backlog_bytes(256 << 10);
    auto peer = open();
    events_.hold();
    constexpr int kMessages = 400;
    const std::string chunk(64 << 10, 'x');
    std::atomic<bool> all_sent{false};
    std::thread sender([&] {
        for (int i = 0; i < kMessages; ++i) {
            // 400 × 64 KiB is about 25 MiB. Once the backlog bound stops reading, this thread
            // blocks in send_frame.
            peer->send_frame(2, std::to_string(i) + ":" + chunk);
        }
        all_sent = true;
    });
    ASSERT_TRUE(events_.wait_held());
    // 25 MiB cannot all sit in socket buffers: the sender stalls while nothing is read.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(all_sent);
    events_.release();
    sender.join();
    // After release, all 401 events arrive, and the index prefix of each message proves none was
    // lost or reordered.
    ASSERT_EQ(events_.wait_count(1 + kMessages, 30s), 1u + kMessages);
    const auto all = events_.all();
    for (int i = 0; i < kMessages; ++i) {
        EXPECT_EQ(all[1 + i].str.substr(0, all[1 + i].str.find(':')), std::to_string(i));
    }
}

TEST_F(WebSocketTest, InboundMessagesAreLimited) {
    ws_.set_max_message_size(1024);
    auto peer = open();
    // Exactly 1024 bytes is within the bound; the next message, one byte longer, is refused.
    peer->send_frame(2, std::string(1024, 'a'));
    peer->send_frame(2, std::string(1025, 'b'));
    // The client refuses the second with close code 1009; the server then ends TCP.
    auto frame = next_data(*peer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 8);
    // A close payload starts with the code as two big-endian bytes, and 0x03F1 is 1009.
    EXPECT_EQ(frame->payload.substr(0, 2), "\x03\xf1");
    peer->close_socket();
    auto close = events_.wait(Type::Close);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->close_code, 1009);
    // Event 1 is the message that fit, kept whole at 1024 bytes.
    EXPECT_EQ(events_.all()[1].str.size(), 1024u);
}

TEST_F(WebSocketTest, TextBeyondItsBoundIsDroppedAndTheConnectionStays) {
    test::LogCapture log;
    ws_.set_max_text_message_size(1024);
    auto peer = open();
    peer->send_frame(1, std::string(1024, 'a'));
    // 300 << 10 is 307200 bytes, the size named in the log line below.
    peer->send_frame(1, std::string(300 << 10, 'b'));  // read in many pieces
    peer->send_frame(2, std::string(4096, 'c'));       // binary has the message bound only
    peer->send_frame(1, "after");
    // Four events means Open plus three messages, so the oversized text produced no event and did
    // not close the connection.
    ASSERT_EQ(events_.wait_count(4, 5s), 4u) << "waited for the open and three messages";
    const auto all = events_.all();
    EXPECT_EQ(all[1].str, std::string(1024, 'a'));
    EXPECT_EQ(all[2].str, std::string(4096, 'c'));
    EXPECT_TRUE(all[2].binary);
    EXPECT_EQ(all[3].str, "after");
    EXPECT_EQ(log.count("text message of 307200 bytes dropped; at most 1024 are taken"), 1u);
    EXPECT_EQ(ws_.ready_state(), net::ReadyState::Open);
}

TEST_F(WebSocketTest, StopClosesNormallyAndEndsEverything) {
    auto peer = open();
    // stop sends a close and waits; this thread plays the server so the close handshake can finish
    // and stop can return.
    std::thread answer([&] {
        auto frame = next_data(*peer);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode, 8);
        // "\x03\xe8" is close code 1000 in big-endian form, followed by the reason text.
        EXPECT_EQ(frame->payload, std::string("\x03\xe8") + "Normal closure");
        peer->send_frame(8, frame->payload);
        peer->close_socket();
    });
    ws_.stop();
    answer.join();
    const auto all = events_.all();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().type, Type::Close);
    EXPECT_EQ(all.back().close_code, 1000);
    EXPECT_EQ(all.back().close_reason, "Normal closure");
    EXPECT_EQ(ws_.ready_state(), net::ReadyState::Closed);
    EXPECT_FALSE(ws_.send_text("after stop"));
    ws_.stop();                           // idempotent
    // Nothing connects within 300 ms, which shows that stop also turns off any reconnection.
    EXPECT_FALSE(listener_.accept(300));  // and no reconnection
}

TEST_F(WebSocketTest, StopDuringBackoffReturnsPromptly) {
    // Nothing listens on port 1, so each connect fails and the client enters a 30 s backoff, which
    // stop must cut short.
    ws_.set_url("ws://127.0.0.1:1/ws/agent?token=secret-token");
    ws_.enable_automatic_reconnection();
    ws_.set_min_wait_between_reconnection_retries(30s);
    ws_.set_max_wait_between_reconnection_retries(30s);
    ws_.start();
    ASSERT_TRUE(events_.wait(Type::Error));
    const auto started = std::chrono::steady_clock::now();
    ws_.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // The connection never opened, so no Close event may follow the error.
    EXPECT_NE(events_.all().back().type, Type::Close);  // nothing was open
}

TEST_F(WebSocketTest, ReconnectsAfterTheConnectionDrops) {
    ws_.enable_automatic_reconnection();
    ws_.set_min_wait_between_reconnection_retries(50ms);
    ws_.set_max_wait_between_reconnection_retries(200ms);
    auto peer = open();
    // Dropping TCP without a close frame must be reported as close code 1006.
    peer->close_socket();
    auto close = events_.wait(Type::Close);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->close_code, 1006);
    auto again = listener_.accept();
    ASSERT_TRUE(again);
    // From index 2 on, after the first Open and the Close, this waits for the second connection's
    // Open.
    ASSERT_TRUE(events_.wait(Type::Open, 2));
    ASSERT_TRUE(ws_.send_text("back"));
    auto frame = next_data(*again);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, "back");
}

TEST_F(WebSocketTest, ErrorsNameWhatFailedButNeverTheQuery) {
    // Refused at the handshake.
    ws_.start();
    // The second argument has the peer answer the handshake with HTTP status 401.
    listener_.accept(5000, 401);
    auto refused = events_.wait(Type::Error);
    ws_.stop();
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->error_reason.find("(HTTP 401)"), std::string::npos) << refused->error_reason;

    // Nobody listening.
    net::WebSocket other;
    Events other_events;
    other.set_url("ws://127.0.0.1:1/path?token=secret-token");
    other.set_on_message_callback([&](const WebSocketMessage& m) { other_events.on_message(m); });
    // The capture starts before the second client, so every line it logs is checked for the token.
    test::LogCapture log;
    other.start();
    auto failed = other_events.wait(Type::Error);
    other.stop();
    ASSERT_TRUE(failed);
    // rfind with position 0 tests for a prefix: the reason names host and port, with no path or
    // query.
    EXPECT_EQ(failed->error_reason.rfind("Connecting to 127.0.0.1:1 failed: ", 0), 0u)
        << failed->error_reason;

    for (const auto& reason : {refused->error_reason, failed->error_reason}) {
        EXPECT_EQ(reason.find("secret-token"), std::string::npos);
    }
    for (const auto& line : log.messages()) {
        EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
    }
}

TEST_F(WebSocketTest, BoundedSendQueueDropsAndWarnsOnce) {
    ws_.set_max_send_queue_bytes(1 << 20);
    auto peer = open();  // the peer reads nothing from here on
    test::LogCapture log;
    const std::vector<uint8_t> chunk(64 << 10, 7);
    int accepted = 0;
    for (int i = 0; i < 1000; ++i) {
        // 1000 × 64 KiB is about 62.5 MiB, far beyond the 1 MiB queue bound and the socket buffers
        // of a peer that reads nothing. Sends past the bound return false.
        accepted += ws_.send_binary(chunk) ? 1 : 0;
    }
    EXPECT_LT(accepted, 1000);
    EXPECT_EQ(ws_.dropped_sends(), static_cast<uint64_t>(1000 - accepted));
    EXPECT_LE(ws_.queued_bytes(), size_t{1} << 20);
    // Many sends are dropped, but the warning is logged exactly once.
    EXPECT_EQ(log.count("WebSocket send queue full"), 1u);
}

TEST_F(WebSocketTest, PingsAtTheInterval) {
    ws_.set_ping_interval(1s);
    auto peer = open();
    // The 4 s read timeout leaves margin over the 1 s interval for the first ping.
    auto frame = peer->read_frame(4000);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 9);
}

}  // namespace
