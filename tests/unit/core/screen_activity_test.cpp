#include "core/screen_activity.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = ScreenActivity::Clock;

struct StillCase {
    const char* name;
    std::vector<Clock::duration> changes;  // since the start, in order
    Clock::duration still_after;           // the last change
};

void PrintTo(const StillCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr auto kInterval = 16'666'666ns;  // 60 fps

class ScreenStill : public testing::TestWithParam<StillCase> {};

TEST(ScreenStillAtALowRate, ALoneChangeWaitsAnIntervalAndAFewMilliseconds) {
    const Clock::time_point start(100s);
    ScreenActivity activity(100ms);  // 10 fps
    activity.changed(start);
    EXPECT_EQ(activity.still_from(), start + 125ms);
}

TEST_P(ScreenStill, OncePausedForTwiceItsRhythm) {
    const Clock::time_point start(100s);
    ScreenActivity activity(kInterval);
    EXPECT_EQ(activity.still_from(), Clock::time_point::max()) << "nothing changed yet";
    for (auto at : GetParam().changes) {
        activity.changed(start + at);
    }
    EXPECT_EQ(activity.still_from(), start + GetParam().changes.back() + GetParam().still_after);
}

std::vector<Clock::duration> every(Clock::duration gap, int count) {
    std::vector<Clock::duration> times;
    for (int i = 0; i < count; ++i) {
        times.push_back(i * gap);
    }
    return times;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenStill,
    testing::Values(
        // No rhythm yet: an interval and half of one, which a frame of a painter at the
        // stream's rate beats even a little late; at a low rate, an interval and 25 ms.
        StillCase{"one_change", {0ms}, kInterval * 3 / 2},
        StillCase{"at_the_streams_rate", every(kInterval, 10), 2 * kInterval},
        StillCase{"at_10_hz", every(100ms, 5), 200ms}, StillCase{"at_30_hz", every(33ms, 5), 66ms},
        // 45 Hz on a 60 Hz capture: one or two intervals apart; the longer gap counts.
        StillCase{"uneven_45_hz", {0ms, 17ms, 50ms, 67ms, 100ms, 117ms, 133ms}, 66ms},
        // A pause is no rhythm: the change after it is on its own again.
        StillCase{"after_a_pause", {0ms, 100ms, 200ms, 300ms, 3300ms}, kInterval * 3 / 2},
        StillCase{"a_new_rhythm_after_a_pause", {0ms, 100ms, 200ms, 3000ms, 3020ms}, 40ms},
        // The rhythm remembers the latest four gaps only.
        StillCase{"slows_down_and_speeds_up", {0ms, 200ms, 220ms, 240ms, 260ms, 280ms}, 40ms}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
