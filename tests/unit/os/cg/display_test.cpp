/*
 * Tests the display queries in os::cg against an X server that each test starts with test::Xvfb,
 * with DISPLAY pointed at it through test::ScopedEnv. The parameterized suite builds each layout
 * and then checks the display list, the main display, and each display's bounds, pixel size and
 * mode, in list order. A layout is a screen size, extra server options and monitors added through
 * test::XScreen. The other tests cover an id buffer that is too small, an unset DISPLAY, and
 * layout changes that show only once the server has notified. They also cover a server stopped
 * with SIGSTOP, a server that has exited, and screen capture access.
 */
#include "os/cg/display.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <vector>

#include "os/cg/capture_access.h"
#include "support/desktop.h"
#include "support/temp_dir.h"
#include "support/x_screen.h"
#include "support/xvfb.h"

namespace {

// What one display must report. Width and height are compared twice: as bounds after conversion to
// double, and as pixel counts. has_mode says whether display_copy_display_mode returns a mode at
// all.
struct Expected {
    double x;
    double y;
    size_t width;
    size_t height;
    bool has_mode;
};

// One parameter of the suite. server starts the Xvfb, arrange runs on an XScreen connection before
// any query, and displays lists what get_active_display_list must give, in its order.
struct Layout {
    const char* name;
    test::Xvfb::Options server;
    std::function<void(test::XScreen&)> arrange;
    std::vector<Expected> displays;  // the main display first
};

// gtest calls this to print a parameter, so failures show the layout's name.
void PrintTo(const Layout& layout, std::ostream* out) {
    *out << layout.name;
}

class DisplayLayoutTest : public ::testing::TestWithParam<Layout> {};

// Asks twice: once with capacity zero and no buffer for the total, then with room for exactly the
// expected number. Both forms of the call are checked this way.
TEST_P(DisplayLayoutTest, ListsEveryDisplayWithItsBoundsSizeAndModeMainFirst) {
    const Layout& layout = GetParam();
    test::Xvfb server(layout.server);
    {
        // The XScreen is destroyed at the end of this block, before DISPLAY is set and before any
        // query is made.
        test::XScreen screen(server.display());
        layout.arrange(screen);
    }
    test::ScopedEnv display("DISPLAY", server.display());

    uint32_t total = 0;
    // A capacity of 0 with a null buffer asks only for the number of displays.
    ASSERT_EQ(os::cg::get_active_display_list(0, nullptr, &total), os::cg::success);
    EXPECT_EQ(total, layout.displays.size());
    std::vector<os::cg::DirectDisplayId> ids(layout.displays.size());
    uint32_t count = 0;
    ASSERT_EQ(os::cg::get_active_display_list(uint32_t(ids.size()), ids.data(), &count),
              os::cg::success);
    ASSERT_EQ(count, layout.displays.size());
    // The main display must be the first id listed; each layout's displays vector is written in
    // that order.
    EXPECT_EQ(os::cg::main_display_id(), ids[0]);

    for (size_t i = 0; i < ids.size(); ++i) {
        // Labels every failure inside the loop with the display's index.
        SCOPED_TRACE(i);
        const Expected& want = layout.displays[i];
        EXPECT_NE(ids[i], 0u);
        os::cg::Rect bounds = os::cg::display_bounds(ids[i]);
        EXPECT_EQ(bounds.origin.x, want.x);
        EXPECT_EQ(bounds.origin.y, want.y);
        EXPECT_EQ(bounds.size.width, double(want.width));
        EXPECT_EQ(bounds.size.height, double(want.height));
        EXPECT_EQ(os::cg::display_pixels_wide(ids[i]), want.width);
        EXPECT_EQ(os::cg::display_pixels_high(ids[i]), want.height);
        // Only index 0 may report itself as main.
        EXPECT_EQ(os::cg::display_is_main(ids[i]), i == 0);
        auto mode = os::cg::display_copy_display_mode(ids[i]);
        // ASSERT leaves the whole test, so a mode mismatch on one display stops the checks of the
        // displays after it.
        ASSERT_EQ(mode != nullptr, want.has_mode);
        if (mode) {
            EXPECT_EQ(mode->pixel_width(), want.width);
            EXPECT_EQ(mode->pixel_height(), want.height);
        }
    }
}

// The arrange step for layouts that add no monitor.
void nothing(test::XScreen&) {}

// Seventeen 100x100 displays in one row without modes, for the SeventeenMonitors layout. Display i
// starts at x = i * 100, so i = 3 gives 300 and the last gives 1600.
std::vector<Expected> seventeen_monitors() {
    std::vector<Expected> expected;
    for (int i = 0; i < 17; ++i) {
        expected.push_back({double(i * 100), 0, 100, 100, false});
    }
    return expected;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DisplayLayoutTest,
    ::testing::Values(
        Layout{"OneScreen", {1920, 1080, 24, {}}, nothing, {{0, 0, 1920, 1080, true}}},
        // A monitor on the output replaces the output's own; one beside it has no mode. With
        // no primary monitor, the one at the origin is the main display.
        Layout{"TwoMonitors",
               {1920, 1080, 24, {}},
               [](test::XScreen& s) {
                   // right is added before left, yet the expected list puts left, at the origin,
                   // first, and gives both displays has_mode false.
                   s.add_monitor("right", {960, 100, 960, 540});
                   s.add_monitor("left", {0, 0, 960, 1080}, true);
               },
               {{0, 0, 960, 1080, false}, {960, 100, 960, 540, false}}},
        Layout{"NoRandR",
               {1280, 720, 24, {"-extension", "RANDR"}},
               nothing,
               {{0, 0, 1280, 720, false}}},
        // A second X screen comes after the first, to its right on the desktop.
        Layout{"TwoScreens",
               {1024, 768, 24, {"-screen", "1", "800x600x24"}},
               nothing,
               {{0, 0, 1024, 768, true}, {1024, 0, 800, 600, true}}},
        Layout{"SeventeenMonitors",
               {1700, 100, 24, {}},
               [](test::XScreen& s) {
                   // Monitors m0 to m16 sit side by side on the 1700-pixel-wide screen, so monitor
                   // i begins where monitor i - 1 ends.
                   s.add_monitor("m0", {0, 0, 100, 100}, true);
                   for (int i = 1; i < 17; ++i) {
                       s.add_monitor("m" + std::to_string(i), {i * 100, 0, 100, 100});
                   }
               },
               seventeen_monitors()}),
    [](const auto& info) { return std::string(info.param.name); });

// Three monitors but room for two: the call still succeeds, fills both slots with distinct ids and
// reports 2.
TEST(DisplayList, RoomForFewerIdsThanDisplaysGivesThatMany) {
    test::Xvfb server(test::Xvfb::Options{1920, 1080, 24, {}});
    {
        test::XScreen screen(server.display());
        screen.add_monitor("a", {0, 0, 640, 1080}, true);
        screen.add_monitor("b", {640, 0, 640, 1080});
        screen.add_monitor("c", {1280, 0, 640, 1080});
    }
    test::ScopedEnv display("DISPLAY", server.display());
    os::cg::DirectDisplayId ids[2] = {};
    uint32_t count = 0;
    ASSERT_EQ(os::cg::get_active_display_list(2, ids, &count), os::cg::success);
    EXPECT_EQ(count, 2u);
    EXPECT_NE(ids[0], ids[1]);
    // A buffer without a place for the count is refused as an illegal argument, not silently
    // filled.
    EXPECT_EQ(os::cg::get_active_display_list(2, ids, nullptr), os::cg::illegal_argument);
}

// With DISPLAY unset, the list call fails and every query on id 1 gives a zero, false or null
// answer.
TEST(DisplayList, WithoutADisplayEverythingIsEmpty) {
    test::ScopedEnv display("DISPLAY", std::nullopt);
    os::cg::DirectDisplayId ids[4] = {};
    // Preset to 7 so the failure's reset of count to 0 is visible.
    uint32_t count = 7;
    EXPECT_EQ(os::cg::get_active_display_list(4, ids, &count), os::cg::failure);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(os::cg::main_display_id(), 0u);
    EXPECT_EQ(os::cg::display_pixels_wide(1), 0u);
    EXPECT_EQ(os::cg::display_bounds(1).size.width, 0);
    EXPECT_FALSE(os::cg::display_is_main(1));
    EXPECT_EQ(os::cg::display_copy_display_mode(1), nullptr);
}

// The layout is read once and kept; a change made after one call shows once the server's
// notification of it has arrived, without a call having to ask. (The server sends none for
// monitors set by a client: the output's new mode, made last, sends it for them.)
TEST(DisplayList, ChangeAfterACallShowsOnceNotified) {
    test::Xvfb server(test::Xvfb::Options{1280, 1024, 24, {}});
    test::ScopedEnv display("DISPLAY", server.display());
    // This first query reads the single-output layout and keeps it.
    const auto first = os::cg::main_display_id();
    ASSERT_EQ(os::cg::display_pixels_wide(first), 1280u);
    {
        test::XScreen screen(server.display());
        screen.add_monitor("left", {0, 0, 640, 1024}, true);
        screen.add_monitor("right", {640, 0, 640, 512});
        screen.add_unused_mode();
    }
    uint32_t count = 0;
    // Polls for up to 10 s; count keeps its last value for the failure message.
    EXPECT_TRUE(test::wait_until(std::chrono::seconds(10),
                                 [&] {
                                     return os::cg::get_active_display_list(0, nullptr, &count) ==
                                                os::cg::success &&
                                            count == 2;
                                 }))
        << "the second monitor did not show; displays: " << count;
    // The main display is now the 640-pixel-wide left monitor.
    EXPECT_EQ(os::cg::display_pixels_wide(os::cg::main_display_id()), 640u);
}

// Monitors that a client sets or deletes (as `xrandr --setmonitor` and `--delmonitor` do)
// show too, though the server tells of them only by configuring its root window anew.
TEST(DisplayList, MonitorsSetAndDeletedByAClientShow) {
    test::Xvfb server(test::Xvfb::Options{1280, 1024, 24, {}});
    test::ScopedEnv display("DISPLAY", server.display());
    // Reads and keeps the layout before any monitor exists.
    ASSERT_EQ(os::cg::display_pixels_wide(os::cg::main_display_id()), 1280u);
    test::XScreen screen(server.display());
    // Waits until both the display count and the main display's width match. The lambda's
    // parameters are captured by reference, which is fine because wait_until finishes before shows
    // returns.
    auto shows = [](uint32_t displays, size_t main_width) {
        return test::wait_until(std::chrono::seconds(10), [&] {
            uint32_t count = 0;
            return os::cg::get_active_display_list(0, nullptr, &count) == os::cg::success &&
                   count == displays &&
                   os::cg::display_pixels_wide(os::cg::main_display_id()) == main_width;
        });
    };
    screen.add_monitor("left", {0, 0, 640, 1024}, true);
    screen.add_monitor("right", {640, 0, 640, 512});
    EXPECT_TRUE(shows(2, 640)) << "the monitors set did not show";
    // After deleting right, one display remains and the main display keeps its 640-pixel width.
    screen.delete_monitor("right");
    EXPECT_TRUE(shows(1, 640)) << "the monitor deleted still showed";
}

// The answers come from what the server has said already: one that has stopped answering
// holds up no caller.
TEST(DisplayList, AnswersWhileTheServerDoesNotRespond) {
    test::Xvfb server(test::Xvfb::Options{1280, 1024, 24, {}});
    test::ScopedEnv display("DISPLAY", server.display());
    // The layout is read here, while the server still answers.
    ASSERT_EQ(os::cg::display_pixels_wide(os::cg::main_display_id()), 1280u);
    // SIGSTOP freezes the server process, so it can no longer reply to any request.
    ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
    // Runs the query on another thread so the wait below can be bounded at 5 s instead of hanging
    // the test.
    auto answer = std::async(std::launch::async, [] {
        return os::cg::display_bounds(os::cg::main_display_id()).size.width;
    });
    const bool answered = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Resumed before the expectations run, so the server is running again when test::Xvfb is
    // destroyed.
    kill(server.pid(), SIGCONT);
    EXPECT_TRUE(answered) << "display_bounds waited for the stopped server";
    // If the query did not finish in time, get blocks until it does, now that the server runs
    // again.
    EXPECT_EQ(answer.get(), 1280);
}

// Once the server has gone, its layout is no longer given out.
TEST(DisplayList, ForgetsTheLayoutOfAServerThatHasGone) {
    // Held in an optional so the server can be shut down in the middle of the test by reset.
    std::optional<test::Xvfb> server(test::Xvfb::Options{1280, 1024, 24, {}});
    // The display name is copied here because server cannot be asked for it once it has been
    // reset.
    const std::string name = server->display();
    test::ScopedEnv display("DISPLAY", name);
    ASSERT_EQ(os::cg::display_pixels_wide(os::cg::main_display_id()), 1280u);
    // Destroys the Xvfb while the cached layout still names its displays.
    server.reset();
    EXPECT_TRUE(test::wait_until(std::chrono::seconds(10), [] {
        uint32_t count = 0;
        return os::cg::get_active_display_list(0, nullptr, &count) == os::cg::failure;
    })) << "the display list still answered after its server had gone";
}

// Both access calls answer false while DISPLAY is unset and true once a server is reachable.
TEST(ScreenCaptureAccess, IsGrantedExactlyWhenTheDisplayOpens) {
    {
        test::ScopedEnv display("DISPLAY", std::nullopt);
        EXPECT_FALSE(os::cg::preflight_screen_capture_access());
        EXPECT_FALSE(os::cg::request_screen_capture_access());
    }
    test::Xvfb server;
    test::ScopedEnv display("DISPLAY", server.display());
    EXPECT_TRUE(os::cg::preflight_screen_capture_access());
    EXPECT_TRUE(os::cg::request_screen_capture_access());
}

}  // namespace
