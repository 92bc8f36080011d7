/*
 * Checks that MonitorEnumerator::enumerate describes the monitors of an X server run for each
 * case. The parameterised test starts a 1920x1080 Xvfb and lets each Listing's arrange function
 * add monitors through an XScreen. It then points DISPLAY at that server and compares every field
 * of each returned record, in order, with the expected list. A separate test unsets DISPLAY and
 * expects an empty result.
 */
#include "media/monitor_enumerator.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/temp_dir.h"
#include "support/x_screen.h"
#include "support/xvfb.h"

namespace {

struct Listing {
    const char* name;
    std::function<void(test::XScreen&)> arrange;
    std::vector<MonitorInfo> expected;
};

// Expected result when seventeen monitors are arranged: only the first sixteen come back, each
// 100x100 at x = i*100, named from one, and only index 0 primary; for example i = 15 gives
// "Display 16" at x 1500.
std::vector<MonitorInfo> sixteen_of_seventeen() {
    std::vector<MonitorInfo> expected;
    for (uint32_t i = 0; i < 16; ++i) {
        expected.push_back(
            {i, "Display " + std::to_string(i + 1), 100, 100, int32_t(i * 100), 0, i == 0});
    }
    return expected;
}

void PrintTo(const Listing& listing, std::ostream* out) {
    *out << listing.name;
}

class MonitorListingTest : public ::testing::TestWithParam<Listing> {};

TEST_P(MonitorListingTest, GivesOneRecordPerDisplayInTheListsOrder) {
    test::Xvfb server(test::Xvfb::Options{1920, 1080, 24, {}});
    {
        test::XScreen screen(server.display());
        GetParam().arrange(screen);
    }
    // Holds DISPLAY at this server until the test ends, so enumerate connects to it.
    test::ScopedEnv display("DISPLAY", server.display());
    auto monitors = MonitorEnumerator::enumerate();
    const auto& expected = GetParam().expected;
    // Asserted, not expected, so the loop below never indexes past either list.
    ASSERT_EQ(monitors.size(), expected.size());
    for (size_t i = 0; i < monitors.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(monitors[i].index, expected[i].index);
        EXPECT_EQ(monitors[i].name, expected[i].name);
        EXPECT_EQ(monitors[i].width, expected[i].width);
        EXPECT_EQ(monitors[i].height, expected[i].height);
        EXPECT_EQ(monitors[i].x, expected[i].x);
        EXPECT_EQ(monitors[i].y, expected[i].y);
        EXPECT_EQ(monitors[i].primary, expected[i].primary);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, MonitorListingTest,
    ::testing::Values(
        Listing{"OneDisplay", [](test::XScreen&) {}, {{0, "Display 1", 1920, 1080, 0, 0, true}}},
        Listing{"TwoMonitors",
                [](test::XScreen& s) {
                    // The records carry "Display N" names rather than these monitor names, and
                    // keep the right monitor's y offset of 200.
                    s.add_monitor("left", {0, 0, 1280, 1080}, true);
                    s.add_monitor("right", {1280, 200, 640, 480});
                },
                {{0, "Display 1", 1280, 1080, 0, 0, true},
                 {1, "Display 2", 640, 480, 1280, 200, false}}},
        Listing{"AtMostSixteen",
                [](test::XScreen& s) {
                    s.add_monitor("m0", {0, 0, 100, 100}, true);
                    for (int i = 1; i < 17; ++i) {
                        s.add_monitor("m" + std::to_string(i), {i * 100, 0, 100, 100});
                    }
                },
                sixteen_of_seventeen()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MonitorListing, NoDisplayGivesAnEmptyList) {
    // nullopt removes DISPLAY, so there is no server to connect to.
    test::ScopedEnv display("DISPLAY", std::nullopt);
    EXPECT_TRUE(MonitorEnumerator::enumerate().empty());
}

}  // namespace
