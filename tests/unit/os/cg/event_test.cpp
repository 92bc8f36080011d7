/*
 * Tests event creation and posting in os::cg. Creation calls refuse event types that do not fit
 * them, and event_set_flags overwrites the flags rather than adding to them. A mouse move posted
 * without a source moves the pointer of an Xvfb server, as xdotool reports it. An XTestEventTap
 * keeps reading its connection, so key events typed on the host do not pile up unread. The last
 * test finds the tap's sockets by comparing the open socket descriptors before and after the tap
 * opens, and counts the bytes waiting on them with FIONREAD.
 */
#include "os/cg/event.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "os/cg/xtest_event_tap.h"
#include "support/desktop.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

using os::cg::EventType;

// Each of these three calls must return null instead of an event.
TEST(EventCreation, RefusesATypeThatDoesNotFitTheCall) {
    EXPECT_EQ(os::cg::event_create_mouse_event(nullptr, EventType::key_down, {},
                                               os::cg::MouseButton::left),
              nullptr);
    EXPECT_EQ(os::cg::event_create_mouse_event(nullptr, EventType::scroll_wheel, {},
                                               os::cg::MouseButton::left),
              nullptr);
    EXPECT_EQ(os::cg::event_create_scroll_wheel_event(nullptr, os::cg::ScrollEventUnit::line, 0, 3),
              nullptr);
}

TEST(EventCreation, SetFlagsReplacesWhatTheEventCarried) {
    // Key code 0, pressed; the key_down type checked below comes from the true argument.
    auto event = os::cg::event_create_keyboard_event(nullptr, 0, true);
    ASSERT_NE(event, nullptr);
    os::cg::event_set_flags(*event,
                            os::cg::event_flag_mask_shift | os::cg::event_flag_mask_command);
    // After the second call only control remains, so shift and command must not linger.
    os::cg::event_set_flags(*event, os::cg::event_flag_mask_control);
    EXPECT_EQ(event->flags(), os::cg::event_flag_mask_control);
    EXPECT_EQ(event->type(), EventType::key_down);
}

// An event made without a source still reaches the display.
TEST(EventPost, EventWithoutSourceMovesThePointer) {
    test::Xvfb server(test::Xvfb::Options{800, 600, 24, {}});
    test::ScopedEnv display("DISPLAY", server.display());
    // The fractional position lands the pointer at 123,45: both coordinates are truncated, and
    // rounding would have given 124 for x.
    auto event = os::cg::event_create_mouse_event(nullptr, EventType::mouse_moved, {123.9, 45.2},
                                                  os::cg::MouseButton::left);
    ASSERT_NE(event, nullptr);
    os::cg::event_post(os::cg::EventTapLocation::hid, *event);
    test::RunResult result;
    // Polls xdotool until the location matches; result keeps the last output for the failure
    // message.
    EXPECT_TRUE(test::wait_until(
        std::chrono::seconds(10),
        [&] {
            result = test::run_program({"xdotool", "getmouselocation"}, server.display());
            // rfind from position 0 is a prefix test. The trailing space keeps y:450 from passing
            // as y:45.
            return result.out.rfind("x:123 y:45 ", 0) == 0;
        }))
        << "pointer at " << result.out;
}

// Checks descriptors 3 to 1023, skipping standard input, output and error, and keeps only those
// that are sockets.
std::vector<int> open_sockets() {
    std::vector<int> sockets;
    for (int fd = 3; fd < 1024; ++fd) {
        struct stat info {};
        if (fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) {
            sockets.push_back(fd);
        }
    }
    return sockets;
}

// Sums the bytes still waiting to be read on each socket; a socket whose ioctl fails adds nothing.
size_t unread_bytes(const std::vector<int>& sockets) {
    size_t total = 0;
    for (int fd : sockets) {
        int waiting = 0;
        if (ioctl(fd, FIONREAD, &waiting) == 0) {
            total += static_cast<size_t>(waiting);
        }
    }
    return total;
}

// The host's own typing reaches every client that watches keys; the tap takes it as it comes
// even while nothing is posted, so it does not pile up on its connection.
TEST(EventPost, HostKeysBetweenPostsDoNotPileUpOnTheTapsConnection) {
    test::Xvfb server(test::Xvfb::Options{800, 600, 24, {}});
    // Taken before the tap opens, so the sockets that are new afterwards belong to the tap.
    const auto before = open_sockets();
    auto tap = os::cg::XTestEventTap::open(server.display());
    std::vector<int> tap_sockets;
    for (int fd : open_sockets()) {
        if (std::find(before.begin(), before.end(), fd) == before.end()) {
            tap_sockets.push_back(fd);
        }
    }
    ASSERT_FALSE(tap_sockets.empty());
    std::vector<std::string> keys{"xdotool", "key", "--delay", "0"};
    // Two hundred presses of the key, with no delay between them.
    keys.insert(keys.end(), 200, "a");
    ASSERT_EQ(test::run_program(keys, server.display()).status, 0);
    // Every byte the server sent must be consumed within 5 s even though nothing is posted
    // meanwhile.
    EXPECT_TRUE(
        test::wait_until(std::chrono::seconds(5), [&] { return unread_bytes(tap_sockets) == 0; }))
        << unread_bytes(tap_sockets) << " bytes unread";
}

}  // namespace
