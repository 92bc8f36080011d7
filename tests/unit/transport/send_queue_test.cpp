#include "transport/send_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;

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
    EXPECT_FALSE(queue.push(message(1)));
    auto first = queue.pop();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 40u);
    EXPECT_EQ(queue.queued_bytes(), 100u);  // still being written
    EXPECT_FALSE(queue.push(message(40)));
    queue.finished(40);
    EXPECT_TRUE(queue.push(message(40)));
    EXPECT_EQ(queue.pop()->size(), 60u);
    EXPECT_EQ(queue.dropped(), 2u);
    queue.clear();
    EXPECT_EQ(queue.queued_bytes(), 60u);
    EXPECT_FALSE(queue.pop());
}

TEST(SendQueue, MessageLargerThanTheBoundIsDropped) {
    net::SendQueue queue(100);
    EXPECT_FALSE(queue.push(message(101)));
    EXPECT_TRUE(queue.push(message(100)));
}

TEST(SendQueue, WarnsAtMostOncePerInterval) {
    auto now = net::SendQueue::Clock::time_point{} + 1h;
    net::SendQueue queue(10, [&] { return now; });
    test::LogCapture log;
    // Seconds after the first drop at which further drops happen, and the warnings expected.
    for (int second : {0, 1, 5, 9}) {
        now = net::SendQueue::Clock::time_point{} + 1h + std::chrono::seconds(second);
        queue.push(message(20));
    }
    EXPECT_EQ(log.count("WebSocket send queue full"), 1u);
    now += 2s;  // 11 s after the first warning
    queue.push(message(20));
    ASSERT_EQ(log.count("WebSocket send queue full"), 2u);
    EXPECT_TRUE(log.contains("dropped 4 message(s)"));
    EXPECT_EQ(queue.dropped(), 5u);
}

}  // namespace

namespace {

TEST(SendQueue, MessagesThatMustNotBeLostPassAFullQueue) {
    net::SendQueue queue(100);
    ASSERT_TRUE(queue.push(message(100)));
    auto kept = message(69);
    kept.droppable = false;
    EXPECT_TRUE(queue.push(std::move(kept)));
    EXPECT_FALSE(queue.push(message(10)));
    EXPECT_EQ(queue.dropped(), 1u);
    EXPECT_EQ(queue.queued_bytes(), 169u);
    EXPECT_EQ(queue.pop()->size(), 100u);
    EXPECT_EQ(queue.pop()->size(), 69u);
}

}  // namespace

namespace {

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
        ASSERT_TRUE(queue.push(reply("a", mark)));
    }
    ASSERT_TRUE(queue.push(reply("a", 7, 10)));  // of another size
    EXPECT_EQ(queue.queued_bytes(), 100u + 11u + 34u);
    EXPECT_EQ(queue.dropped(), 0u);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"100", "a:7", "b:1"}));
    EXPECT_EQ(queue.queued_bytes(), 0u);
}

TEST(SendQueue, AReplyBeingWrittenIsNotReplacedAndAWithdrawnOneGoesNowhere) {
    net::SendQueue queue(100);
    ASSERT_TRUE(queue.push(reply("a", 1)));
    auto writing = queue.pop();
    ASSERT_TRUE(writing);
    ASSERT_TRUE(queue.push(reply("a", 2)));  // waits behind the one on its way
    ASSERT_TRUE(queue.push(reply("b", 1)));
    queue.withdraw("a");
    queue.withdraw("c");  // none waiting: nothing happens
    EXPECT_EQ(queue.queued_bytes(), 34u + 34u);
    queue.finished(writing->size());
    ASSERT_TRUE(queue.push(reply("a", 3)));  // after the withdrawal: queued at the end
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"b:1", "a:3"}));

    ASSERT_TRUE(queue.push(reply("a", 4)));
    queue.clear();
    ASSERT_TRUE(queue.push(reply("a", 5)));
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"a:5"}));
}

}  // namespace
