/*
 * Checks the bounded queue of outgoing WebSocket messages. Bytes count from push until finished()
 * reports them written. Droppable messages that would pass the bound are refused and counted,
 * while messages marked not droppable or replaceable pass a full queue. A replaceable message
 * takes the place of the one waiting under its head or key. Video frames that are too old when
 * popped are dropped, together with the frames of the same head after them, until a key frame
 * arrives. A clock set by the test drives both the age rule and the rate limit on drop warnings.
 */
#include "transport/send_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;

// Builds a plain binary message whose size(), head plus body, equals size; below 2 bytes the head
// is empty, so message(1) is one body byte.
net::OutgoingMessage message(size_t size) {
    net::OutgoingMessage m;
    m.binary = true;
    m.head = size >= 2 ? "id" : "";
    m.body.resize(size - m.head.size());
    return m;
}

TEST(SendQueue, KeepsOrderAndCountsBytesUntilWritten) {
    net::SendQueue queue(100);
    ASSERT_TRUE(queue.push(message(40)));
    ASSERT_TRUE(queue.push(message(60)));
    // 40 + 60 fill the bound of 100 exactly, so even one more byte is refused.
    EXPECT_FALSE(queue.push(message(1)));
    auto first = queue.pop();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 40u);
    EXPECT_EQ(queue.queued_bytes(), 100u);  // still being written
    // The popped 40 bytes still count until finished(), so 60 + 40 waiting + 40 would be 140, over
    // 100.
    EXPECT_FALSE(queue.push(message(40)));
    queue.finished(40);
    // finished(40) releases them: 60 + 40 = 100 fits again.
    EXPECT_TRUE(queue.push(message(40)));
    EXPECT_EQ(queue.pop()->size(), 60u);
    // The refused 1-byte and 40-byte messages.
    EXPECT_EQ(queue.dropped(), 2u);
    queue.clear();
    // clear() discards the waiting 40 bytes, but the 60 popped and not yet finished still count.
    EXPECT_EQ(queue.queued_bytes(), 60u);
    EXPECT_FALSE(queue.pop());
}

TEST(SendQueue, MessageLargerThanTheBoundIsDropped) {
    net::SendQueue queue(100);
    // The bound is inclusive and holds even for an empty queue: 101 bytes can never fit, 100 can.
    EXPECT_FALSE(queue.push(message(101)));
    EXPECT_TRUE(queue.push(message(100)));
}

TEST(SendQueue, WarnsAtMostOncePerInterval) {
    // The queue reads the time from the given function, so the test moves the clock by hand,
    // starting one hour past the clock's zero.
    auto now = net::SendQueue::Clock::time_point{} + 1h;
    net::SendQueue queue(10, [&] { return now; });
    test::LogCapture log;
    // Seconds after the first drop at which further drops happen, and the warnings expected.
    for (int second : {0, 1, 5, 9}) {
        now = net::SendQueue::Clock::time_point{} + 1h + std::chrono::seconds(second);
        // Each 20-byte message exceeds the bound of 10 and is dropped.
        queue.push(message(20));
    }
    // Only the drop at 0 s warns; those at 1, 5 and 9 s fall within the interval after it.
    EXPECT_EQ(log.count("WebSocket send queue full"), 1u);
    now += 2s;  // 11 s after the first warning
    queue.push(message(20));
    // At 11 s after the first warning the interval has passed, so this drop warns again.
    ASSERT_EQ(log.count("WebSocket send queue full"), 2u);
    // The count covers the drops since the last warning: those at 1, 5, 9 and 11 s.
    EXPECT_TRUE(log.contains("dropped 4 message(s)"));
    EXPECT_EQ(queue.dropped(), 5u);
}

}  // namespace

namespace {

TEST(SendQueue, MessagesThatMustNotBeLostPassAFullQueue) {
    net::SendQueue queue(100);
    // Fills the bound exactly.
    ASSERT_TRUE(queue.push(message(100)));
    auto kept = message(69);
    kept.droppable = false;
    // Not droppable, so it is accepted over the bound, taking the queue to 169 bytes.
    EXPECT_TRUE(queue.push(std::move(kept)));
    // Droppable messages are still refused while the queue is over its bound.
    EXPECT_FALSE(queue.push(message(10)));
    EXPECT_EQ(queue.dropped(), 1u);
    EXPECT_EQ(queue.queued_bytes(), 169u);
    // Passing the bound does not jump the line; the order of pushing is kept.
    EXPECT_EQ(queue.pop()->size(), 100u);
    EXPECT_EQ(queue.pop()->size(), 69u);
}

}  // namespace

namespace {

// Builds a replaceable binary reply under head with a body of body bytes of mark, so reply("a", 1)
// is 34 bytes and its mark tells replacements apart.
net::OutgoingMessage reply(const std::string& head, uint8_t mark, size_t body = 33) {
    net::OutgoingMessage m;
    m.binary = true;
    m.head = head;
    m.body.assign(body, mark);
    m.replaceable = true;
    return m;
}

// What the queue hands out, as "head:mark" for replies and "size" for the rest.
std::vector<std::string> drain(net::SendQueue& queue) {
    std::vector<std::string> out;
    while (auto m = queue.pop()) {
        out.push_back(m->replaceable ? m->head + ":" + std::to_string(m->body.front())
                                     : std::to_string(m->size()));
        // Each message is reported finished as soon as it is taken, so the bytes return to zero
        // once the queue is drained.
        queue.finished(m->size());
    }
    return out;
}

TEST(SendQueue, ANewerReplyTakesThePlaceOfTheOneWaitingForItsHead) {
    net::SendQueue queue(100);
    ASSERT_TRUE(queue.push(message(100)));  // full: replies pass all the same
    ASSERT_TRUE(queue.push(reply("a", 1)));
    ASSERT_TRUE(queue.push(reply("b", 1)));
    for (uint8_t mark = 2; mark < 200; ++mark) {
        // Each newer "a" reply takes the place of the waiting one instead of queuing behind "b".
        ASSERT_TRUE(queue.push(reply("a", mark)));
    }
    ASSERT_TRUE(queue.push(reply("a", 7, 10)));  // of another size
    // One "a" reply of 1 + 10 bytes, one "b" of 34, and the 100: replacing counts the new size,
    // not the sum of the replaced ones.
    EXPECT_EQ(queue.queued_bytes(), 100u + 11u + 34u);
    // Replacement does not count as a drop.
    EXPECT_EQ(queue.dropped(), 0u);
    // The last "a" reply keeps the first one's place ahead of "b".
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"100", "a:7", "b:1"}));
    EXPECT_EQ(queue.queued_bytes(), 0u);
}

TEST(SendQueue, AReplyBeingWrittenIsNotReplacedAndAWithdrawnOneGoesNowhere) {
    net::SendQueue queue(100);
    ASSERT_TRUE(queue.push(reply("a", 1)));
    // Once popped, the "a" reply is being written and can no longer be replaced.
    auto writing = queue.pop();
    ASSERT_TRUE(writing);
    ASSERT_TRUE(queue.push(reply("a", 2)));  // waits behind the one on its way
    ASSERT_TRUE(queue.push(reply("b", 1)));
    // withdraw removes the waiting reply of head "a", the one marked 2; the one being written is
    // out of its reach.
    queue.withdraw("a");
    queue.withdraw("c");  // none waiting: nothing happens
    // 34 bytes for the reply being written plus 34 for "b".
    EXPECT_EQ(queue.queued_bytes(), 34u + 34u);
    queue.finished(writing->size());
    ASSERT_TRUE(queue.push(reply("a", 3)));  // after the withdrawal: queued at the end
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"b:1", "a:3"}));

    ASSERT_TRUE(queue.push(reply("a", 4)));
    // clear() discards the waiting reply, so the next one is queued anew.
    queue.clear();
    ASSERT_TRUE(queue.push(reply("a", 5)));
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"a:5"}));
}

}  // namespace

namespace {

using Video = net::OutgoingMessage::Video;
using Clock = net::SendQueue::Clock;
// Video older than this when popped is stale; the cases below show that an age of exactly 200 ms
// is still sent.
constexpr auto kMaxAge = 200ms;

// One message queued: when, for which head (session), of which kind, and a mark that tells it
// apart in what the queue hands out ("A1": head A, mark 1).
struct Queued {
    int at_ms;
    char head;
    Video video;
    char mark;
};

// A queue whose clock the test sets, with video going stale after kMaxAge.
class SendQueueAge : public testing::Test {
  protected:
    SendQueueAge() { queue_.set_max_video_age(kMaxAge); }

    // All fixture times are offsets in milliseconds from one hour past the clock's zero, the same
    // base now_ starts at.
    void at(int ms) { now_ = Clock::time_point{} + 1h + std::chrono::milliseconds(ms); }

    // Pushes an 11-byte binary message (a one-letter head and ten bytes of mark) at queue time
    // q.at_ms, and returns whether the queue took it.
    bool push(const Queued& q) {
        at(q.at_ms);
        net::OutgoingMessage m;
        m.binary = true;
        m.head = std::string(1, q.head);
        m.body.assign(10, static_cast<uint8_t>(q.mark));
        m.video = q.video;
        return queue_.push(std::move(m));
    }

    // Moves the clock to ms before popping, so ages are measured then, and reports each message as
    // its head followed by its mark.
    std::vector<std::string> drain_at(int ms) {
        at(ms);
        std::vector<std::string> out;
        while (auto m = queue_.pop()) {
            out.push_back(m->head + static_cast<char>(m->body.front()));
            queue_.finished(m->size());
        }
        return out;
    }

    Clock::time_point now_ = Clock::time_point{} + 1h;
    // The bound of 1 << 20 = 1048576 bytes is far above what the 11-byte messages reach, so only
    // the age rule drops them unless a test pushes something larger.
    net::SendQueue queue_{1 << 20, [this] { return now_; }};
};

// One scenario: what is queued, when everything is taken, what is sent, and which heads
// take_lost_video reports.
struct AgeCase {
    const char* name;
    std::vector<Queued> queued;
    int taken_at_ms;
    std::vector<std::string> sent;
    std::vector<std::string> lost;
};

class SendQueueAgeRule : public SendQueueAge, public testing::WithParamInterface<AgeCase> {};

TEST_P(SendQueueAgeRule, DropsStaleVideoAndWhatBuildsOnIt) {
    const auto& c = GetParam();
    for (const auto& q : c.queued) {
        ASSERT_TRUE(push(q)) << q.head << q.mark;
    }
    EXPECT_EQ(drain_at(c.taken_at_ms), c.sent);
    EXPECT_EQ(queue_.take_lost_video(), c.lost);
    // Dropped messages release their bytes too.
    EXPECT_EQ(queue_.queued_bytes(), 0u);
}

// Ages are measured at taken_at_ms. A frame pushed at 0 and taken at 200 is 200 ms old and still
// sent; one taken at 250 is over the limit. Young frames of the same head after a stale one go
// too, until that head's key frame, while other heads and non-video messages are untouched. In the
// sixth case B's frame at 0 is found stale first, yet the list reads A, B, each once.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendQueueAgeRule,
    testing::Values(AgeCase{"YoungVideoIsSent",
                            {{0, 'A', Video::Frame, '0'}, {10, 'A', Video::KeyFrame, '1'}},
                            200,
                            {"A0", "A1"},
                            {}},
                    AgeCase{"StaleVideoAndTheFramesBuildingOnItAreDropped",
                            {{0, 'A', Video::Frame, '0'},
                             {150, 'A', Video::Frame, '1'},
                             {190, 'A', Video::Frame, '2'}},
                            250,
                            {},
                            {"A"}},
                    AgeCase{"AYoungKeyFrameStartsTheHeadOver",
                            {{0, 'A', Video::Frame, '0'},
                             {150, 'A', Video::Frame, '1'},
                             {160, 'A', Video::KeyFrame, '2'},
                             {170, 'A', Video::Frame, '3'}},
                            250,
                            {"A2", "A3"},
                            {"A"}},
                    AgeCase{"AStaleKeyFrameIsDroppedToo",
                            {{0, 'A', Video::KeyFrame, '0'}, {100, 'A', Video::Frame, '1'}},
                            250,
                            {},
                            {"A"}},
                    AgeCase{"OtherHeadsKeepTheirYoungFrames",
                            {{0, 'A', Video::Frame, '0'},
                             {60, 'B', Video::Frame, '1'},
                             {70, 'A', Video::Frame, '2'},
                             {80, 'B', Video::Frame, '3'},
                             {90, 'C', Video::Frame, '4'}},
                            250,
                            {"B1", "B3", "C4"},
                            {"A"}},
                    AgeCase{"EachHeadWithAStaleFrameIsToldOnce",
                            {{0, 'B', Video::Frame, '0'},
                             {10, 'A', Video::Frame, '1'},
                             {20, 'B', Video::Frame, '2'},
                             {30, 'A', Video::Frame, '3'}},
                            300,
                            {},
                            {"A", "B"}},
                    AgeCase{"OtherMessagesAreNeverDroppedForTheirAge",
                            {{0, 'A', Video::None, '0'},
                             {10, 'A', Video::Frame, '1'},
                             {20, 'A', Video::None, '2'},
                             {30, 'B', Video::None, '3'}},
                            60000,
                            {"A0", "A2", "B3"},
                            {"A"}}),
    [](const testing::TestParamInfo<AgeCase>& info) { return std::string(info.param.name); });

// Frames queued after the loss would build on what the viewer never got: a head's frames are
// refused until its key frame is queued, and the loss, told or not, ends with that key frame.
TEST_F(SendQueueAge, AfterALossOnlyAKeyFrameIsTakenForThatHead) {
    ASSERT_TRUE(push({0, 'A', Video::Frame, '0'}));
    ASSERT_TRUE(push({0, 'B', Video::Frame, '1'}));
    // Both frames are 300 ms old when taken and are dropped, so A and B now wait for a key frame.
    ASSERT_EQ(drain_at(300), std::vector<std::string>{});
    EXPECT_EQ(queue_.dropped(), 2u);

    // A's frames are refused, and counted as drops, until its key frame comes.
    EXPECT_FALSE(push({300, 'A', Video::Frame, '2'}));
    EXPECT_EQ(queue_.dropped(), 3u);
    // Non-video messages are not held back by the loss.
    EXPECT_TRUE(push({300, 'A', Video::None, '3'}));
    EXPECT_TRUE(push({300, 'A', Video::KeyFrame, '4'}));
    // After its key frame A takes frames again; B still waits.
    EXPECT_TRUE(push({300, 'A', Video::Frame, '5'}));
    EXPECT_FALSE(push({300, 'B', Video::Frame, '6'}));
    EXPECT_EQ(drain_at(310), (std::vector<std::string>{"A3", "A4", "A5"}));
    EXPECT_EQ(queue_.take_lost_video(), std::vector<std::string>{"B"})
        << "A has started over with its key frame";
    EXPECT_EQ(queue_.take_lost_video(), std::vector<std::string>{}) << "told twice";

    // Lost again later: told again.
    ASSERT_TRUE(push({400, 'A', Video::Frame, '7'}));
    // The frame pushed at 400 is 300 ms old at 700.
    EXPECT_EQ(drain_at(700), std::vector<std::string>{});
    EXPECT_EQ(queue_.take_lost_video(), std::vector<std::string>{"A"});
}

// A video frame dropped for want of room breaks its head the same way.
TEST_F(SendQueueAge, AFrameDroppedForRoomAlsoWaitsForAKeyFrame) {
    net::OutgoingMessage big;
    big.head = "A";
    // 2 << 20 bytes is twice the bound, so this frame is refused for room.
    big.body.resize(2 << 20);
    big.video = Video::Frame;
    EXPECT_FALSE(queue_.push(std::move(big)));
    // The room drop put head A into loss: its next frame is refused even though it would fit.
    EXPECT_FALSE(push({0, 'A', Video::Frame, '0'}));
    EXPECT_TRUE(push({0, 'A', Video::KeyFrame, '1'}));
    EXPECT_TRUE(push({0, 'A', Video::Frame, '2'}));
    EXPECT_EQ(drain_at(0), (std::vector<std::string>{"A1", "A2"}));
    EXPECT_EQ(queue_.take_lost_video(), std::vector<std::string>{}) << "not an age drop";
}

// What the queue knows of a head's loss goes with the head (its session ended) and with the
// connection (a new one starts every session over).
TEST_F(SendQueueAge, WithdrawAndClearForgetLosses) {
    for (char head : {'A', 'B'}) {
        ASSERT_TRUE(push({0, head, Video::Frame, '0'}));
    }
    ASSERT_EQ(drain_at(300), std::vector<std::string>{});
    // withdraw forgets A's loss, so A's frame is taken without a key frame.
    queue_.withdraw("A");
    EXPECT_TRUE(push({300, 'A', Video::Frame, '1'}));
    EXPECT_EQ(queue_.take_lost_video(), std::vector<std::string>{"B"});

    // B's key frame from 400 and A's frame from 300 are both stale at 700, so both heads lose
    // video again.
    ASSERT_TRUE(push({400, 'B', Video::KeyFrame, '2'}));
    ASSERT_EQ(drain_at(700), std::vector<std::string>{});
    // clear forgets every loss, whether reported or not.
    queue_.clear();
    EXPECT_EQ(queue_.take_lost_video(), std::vector<std::string>{});
    EXPECT_TRUE(push({700, 'A', Video::Frame, '3'}));
    EXPECT_TRUE(push({700, 'B', Video::Frame, '4'}));
}

// Stale video is dropped when the next message is taken, not before: a queue that nobody
// drains keeps it, bounded by its bytes.
TEST_F(SendQueueAge, StaleVideoWaitsUntilTheNextMessageIsTaken) {
    ASSERT_TRUE(push({0, 'A', Video::Frame, '0'}));
    ASSERT_TRUE(push({0, 'A', Video::None, '1'}));
    at(5000);
    // Two 11-byte messages remain 5 s later, because nothing has been popped.
    EXPECT_EQ(queue_.queued_bytes(), 22u);
    EXPECT_TRUE(push({5000, 'A', Video::Frame, '2'})) << "pushed before the loss was found";
    // Taking A0 finds it stale, which also drops A2, young as it is, since it builds on A0; A1 is
    // not video and goes out.
    EXPECT_EQ(drain_at(5000), std::vector<std::string>{"A1"});
}

// Drops for their age count with those for room, under the same rate limit of warnings.
TEST_F(SendQueueAge, StaleDropsAreCountedAndWarnedAboutWithTheOthers) {
    test::LogCapture log;
    // Frames pushed at 0 to 4 ms are all over 200 ms old at 300.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(push({i, 'A', Video::Frame, static_cast<char>('0' + i)}));
    }
    ASSERT_EQ(drain_at(300), std::vector<std::string>{});
    EXPECT_EQ(queue_.dropped(), 5u);
    // One warning for five drops; this prefix matches both the "falling behind" and the "full"
    // texts.
    ASSERT_EQ(log.count("WebSocket send queue"), 1u);
    EXPECT_TRUE(
        log.contains("WebSocket send queue falling behind (0 bytes waiting): dropped 5 "
                     "message(s), 5 of them video frame(s) too late to show (over 200 ms "
                     "old, or building on a lost one)"));

    // Refused because A still waits for a key frame; this falls within the interval of the last
    // warning, so no warning yet.
    EXPECT_FALSE(push({1000, 'A', Video::Frame, '5'}));
    net::OutgoingMessage big;
    big.body.resize(2 << 20);
    at(11000);
    // A 2 MiB non-video message refused for room 10.7 s after the first warning brings the second,
    // counting both drops since then.
    EXPECT_FALSE(queue_.push(std::move(big)));
    ASSERT_EQ(log.count("WebSocket send queue"), 2u);
    EXPECT_TRUE(
        log.contains("WebSocket send queue full (0 bytes waiting): dropped 2 message(s), "
                     "1 of them video frame(s) too late to show"));
    EXPECT_EQ(queue_.dropped(), 7u);
}

TEST(SendQueue, TextUnderAKeyReplacesTheTextWaitingUnderItNeverABinaryReply) {
    net::SendQueue queue(100);
    // A text message: not binary, with its content in head, replaceable under key.
    const auto text = [](const std::string& key, const std::string& content) {
        net::OutgoingMessage m;
        m.head = content;
        m.replaceable = true;
        m.key = key;
        return m;
    };
    ASSERT_TRUE(queue.push(message(100)));
    ASSERT_TRUE(queue.push(text("a", "first")));
    ASSERT_TRUE(queue.push(reply("a", 1)));  // the binary reply of head "a"
    ASSERT_TRUE(queue.push(text("b", "other")));
    // Replaces "first" in its place, ahead of "other"; the key leaves the binary reply of head "a"
    // alone.
    ASSERT_TRUE(queue.push(text("a", "newest")));
    // withdraw("a") matches the reply whose head is "a"; the texts, keyed "a" but headed by their
    // content, stay.
    queue.withdraw("a");  // the binary one only
    std::vector<std::string> out;
    while (auto m = queue.pop()) {
        out.push_back(m->binary ? std::to_string(m->size()) : m->head);
        queue.finished(m->size());
    }
    // The full queue let both replaceable kinds pass; of the texts under key "a", only the newest
    // is left.
    EXPECT_EQ(out, (std::vector<std::string>{"100", "newest", "other"}));
}

}  // namespace
