#include "transport/log_rate_limiter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;

struct Step {
    std::chrono::milliseconds at;  // since the first line
    int lines;
    int admitted;       // of these lines
    uint64_t left_out;  // taken once the lines are in
};

struct LimiterCase {
    const char* name;
    std::vector<Step> steps;
};

class LogRateLimiterSteps : public testing::TestWithParam<LimiterCase> {};

TEST_P(LogRateLimiterSteps, LetsABurstThroughPerWindowAndCountsTheRest) {
    auto now = LogRateLimiter::Clock::time_point{} + 1h;
    const auto start = now;
    LogRateLimiter limiter(3, 1s, [&] { return now; });
    for (const auto& step : GetParam().steps) {
        now = start + step.at;
        int admitted = 0;
        for (int i = 0; i < step.lines; ++i) {
            admitted += limiter.admit() ? 1 : 0;
        }
        EXPECT_EQ(admitted, step.admitted) << "at " << step.at.count() << " ms";
        EXPECT_EQ(limiter.take_left_out(), step.left_out) << "at " << step.at.count() << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogRateLimiterSteps,
    testing::Values(LimiterCase{"under_the_burst", {{0ms, 3, 3, 0}, {1000ms, 3, 3, 0}}},
                    LimiterCase{"flood", {{0ms, 1000, 3, 997}, {10ms, 5, 0, 5}}},
                    LimiterCase{"window_starts_at_first_line_after_it",
                                {{0ms, 4, 3, 1},
                                 {999ms, 1, 0, 1},
                                 {1000ms, 4, 3, 1},
                                 {1500ms, 1, 0, 1},
                                 {2000ms, 1, 1, 0}}},
                    LimiterCase{"quiet_after_flood", {{0ms, 10, 3, 7}, {60000ms, 1, 1, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogRateLimiter, CountWaitsUntilTaken) {
    auto now = LogRateLimiter::Clock::time_point{} + 1h;
    LogRateLimiter limiter(1, 1s, [&] { return now; });
    EXPECT_TRUE(limiter.admit());
    EXPECT_FALSE(limiter.admit());
    EXPECT_FALSE(limiter.admit());
    now += 5s;
    EXPECT_TRUE(limiter.admit());
    EXPECT_EQ(limiter.take_left_out(), 2u);
    EXPECT_EQ(limiter.take_left_out(), 0u);
}

}  // namespace
