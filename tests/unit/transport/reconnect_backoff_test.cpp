/*
 * Checks the wait the reconnect backoff hands out per attempt. It must stay within the bounds in
 * the table for twenty seeds and start over after reset. It must never exceed the maximum, however
 * many attempts are made, and must equal the minimum when the maximum lies below it.
 */
#include "transport/reconnect_backoff.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

TEST(ReconnectBackoff, GrowsWithinTheBoundsAndStartsOverAfterReset) {
    // Attempt k waits within [max(min, step/2), step], step = min(max, min * 2^k).
    const std::vector<std::pair<int64_t, int64_t>> expected = {
        {1000, 1000},  {1000, 2000},   {2000, 4000},   {4000, 8000},
        {8000, 16000}, {15000, 30000}, {15000, 30000}, {15000, 30000}};
    // Every seed must meet the same bounds, so they hold whatever the seed changes.
    for (uint64_t seed = 0; seed < 20; ++seed) {
        net::ReconnectBackoff backoff(milliseconds(1000), milliseconds(30000), seed);
        for (int round = 0; round < 2; ++round) {
            for (const auto& [low, high] : expected) {
                const int64_t wait = backoff.next().count();
                EXPECT_GE(wait, low);
                EXPECT_LE(wait, high);
            }
            // The second round checks against the table from its first row again, so reset must
            // bring the attempt count back to zero.
            backoff.reset();
        }
    }
}

TEST(ReconnectBackoff, ManyAttemptsStayAtTheMaximum) {
    net::ReconnectBackoff backoff(milliseconds(1000), milliseconds(30000), 7);
    // Doubling 1000 ms two hundred times would pass any 64-bit count, so this checks that the cap
    // still holds that far.
    for (int i = 0; i < 200; ++i) {
        EXPECT_LE(backoff.next().count(), 30000);
    }
}

TEST(ReconnectBackoff, MaximumBelowMinimumMeansTheMinimum) {
    net::ReconnectBackoff backoff(milliseconds(500), milliseconds(100), 1);
    EXPECT_EQ(backoff.next().count(), 500);
    EXPECT_EQ(backoff.next().count(), 500);
}

}  // namespace
