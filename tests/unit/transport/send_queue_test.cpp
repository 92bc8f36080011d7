#include "transport/send_queue.h"

#include <gtest/gtest.h>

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
