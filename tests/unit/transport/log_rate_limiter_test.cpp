#include "transport/wire/log_rate_limiter.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.h"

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

TEST(LogRateLimiter, CountIsWrittenBeforeTheNextLineOrWhenTheSourceGoes) {
    auto now = LogRateLimiter::Clock::time_point{} + 1h;
    LogRateLimiter limiter(1, 1s, [&] { return now; });
    test::LogCapture log;
    EXPECT_TRUE(limiter.admit_line("s1", spdlog::level::info));
    EXPECT_FALSE(limiter.admit_line("s1", spdlog::level::info));
    EXPECT_FALSE(limiter.admit_line("s1", spdlog::level::info));
    EXPECT_TRUE(log.messages().empty()) << "the count is written only with the next line";
    now += 1s;
    EXPECT_TRUE(limiter.admit_line("s1", spdlog::level::info));
    ASSERT_EQ(log.messages(), std::vector<std::string>{"Left out 2 similar lines for session s1"});
    EXPECT_EQ(log.entries()[0].level, spdlog::level::info);

    log.clear();
    EXPECT_FALSE(limiter.admit_line());
    limiter.report_left_out({}, spdlog::level::debug);
    limiter.report_left_out();  // nothing left to count
    ASSERT_EQ(log.messages(), std::vector<std::string>{"Left out 1 similar lines"});
    EXPECT_EQ(log.entries()[0].level, spdlog::level::debug);
}

TEST(LogRateLimiter, HeldCountComesOutOnceTheWindowHasRoom) {
    auto now = LogRateLimiter::Clock::time_point{} + 1h;
    LogRateLimiter limiter(1, 1s, [&] { return now; });
    test::LogCapture log;
    EXPECT_TRUE(limiter.admit());
    EXPECT_FALSE(limiter.admit());
    limiter.report_left_out_when_room();
    EXPECT_TRUE(log.messages().empty()) << "written while the window is full";
    now += 1s;
    limiter.report_left_out_when_room(spdlog::level::info);
    limiter.report_left_out_when_room(spdlog::level::info);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Left out 1 similar lines"});
    EXPECT_FALSE(limiter.admit()) << "the count is a line of the window";
}

// Sessions come and go at a relay's will: under the limiter they share, a new one brings
// no new allowance, and the count one leaves when it goes is not a line more than allowed.
TEST(LogRateLimiter, SourcesUnderASharedLimiterGetNoNewAllowance) {
    auto now = LogRateLimiter::Clock::time_point{} + 1h;
    const auto clock = [&] { return now; };
    LogRateLimiter shared(3, 1s, clock);
    test::LogCapture log;
    auto a = LogRateLimiter::under(shared, 2, 1s, clock);
    EXPECT_TRUE(a.admit_line("a"));
    EXPECT_TRUE(a.admit_line("a"));
    EXPECT_FALSE(a.admit_line("a"));  // a's own limit
    auto b = LogRateLimiter::under(shared, 2, 1s, clock);
    EXPECT_TRUE(b.admit_line("b"));
    EXPECT_FALSE(b.admit_line("b"));  // the shared limit
    a.report_left_out("a");           // no room for its count: the shared one takes it
    EXPECT_TRUE(log.messages().empty());

    now += 1s;
    auto c = LogRateLimiter::under(shared, 2, 1s, clock);
    EXPECT_TRUE(c.admit_line("c"));  // the shared count first
    auto d = LogRateLimiter::under(shared, 1, 1s, clock);
    EXPECT_TRUE(d.admit_line("d"));
    EXPECT_FALSE(d.admit_line("d"));  // d's own limit
    d.report_left_out("d");           // room for it now
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Left out 2 similar lines",
                                                        "Left out 1 similar lines for session d"}));
}

// The first line of a source passes a bound of first lines in place of the shared limiter:
// what other sources repeat cannot hide it, and new sources together are still bounded.
TEST(LogRateLimiter, FirstLineOfASourcePassesTheBoundOfFirstLines) {
    auto now = LogRateLimiter::Clock::time_point{} + 1h;
    const auto clock = [&] { return now; };
    LogRateLimiter repeats(1, 1s, clock);
    LogRateLimiter first(2, 1s, clock);
    test::LogCapture log;
    auto a = LogRateLimiter::under(repeats, first, 5, 1s, clock);
    EXPECT_TRUE(a.admit_line("a"));
    EXPECT_TRUE(a.admit_line("a"));   // the one repeat allowed
    EXPECT_FALSE(a.admit_line("a"));  // the repeats' limit
    auto b = LogRateLimiter::under(repeats, first, 5, 1s, clock);
    EXPECT_TRUE(b.admit_line("b")) << "a's repeats hid b's first line";
    EXPECT_FALSE(b.admit_line("b"));
    auto c = LogRateLimiter::under(repeats, first, 5, 1s, clock);
    EXPECT_FALSE(c.admit_line("c"));  // the first lines' limit
    EXPECT_FALSE(c.admit_line("c"));  // a repeat now
    EXPECT_TRUE(log.messages().empty());

    now += 1s;
    auto d = LogRateLimiter::under(repeats, first, 5, 1s, clock);
    EXPECT_TRUE(d.admit_line("d"));  // the first lines' count first
    EXPECT_TRUE(a.admit_line("a"));  // the repeats' count first
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Left out 1 similar lines", "Left out 3 similar lines"}));
}

}  // namespace

namespace {

// A line and the count of the lines of its kind left out before it go to one level, whichever
// level that is.
TEST(LogRateLimiterWrite, TheCountGoesToTheLevelOfItsLines) {
    for (const auto level : {spdlog::level::info, spdlog::level::err}) {
        test::LogCapture log;
        auto now = LogRateLimiter::Clock::time_point{} + 1h;
        LogRateLimiter limiter(1, 1s, [&] { return now; });
        for (int i = 0; i < 3; ++i) {
            limiter.write(level, "line {}", i);
        }
        now += 1s;
        EXPECT_TRUE(limiter.write_for("s1", level, "line {}", 3));
        const auto entries = log.entries();
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].message, "line 0");
        EXPECT_EQ(entries[1].message, "Left out 2 similar lines for session s1");
        EXPECT_EQ(entries[2].message, "line 3");
        for (const auto& entry : entries) {
            EXPECT_EQ(entry.level, level) << entry.message;
        }
    }
}

}  // namespace
