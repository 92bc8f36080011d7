/*
 * Runs the same creation and posting checks through the os/cg_event.h header. Calls whose event
 * type does not fit are refused, event_set_flags replaces the flags, and a mouse move posted
 * without a source moves the Xvfb pointer.
 */
#include "os/cg_event.h"

#include <gtest/gtest.h>

#include "support/desktop.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

using os::cg::EventType;

TEST(EventCreation, RefusesATypeThatDoesNotFitTheCall) {
    EXPECT_EQ(os::cg::event_create_mouse_event(nullptr, EventType::key_down, {},
                                               os::cg::MouseButton::left),
              nullptr);
    // A scroll-wheel type is refused by the mouse call too; scroll events have their own creator.
    EXPECT_EQ(os::cg::event_create_mouse_event(nullptr, EventType::scroll_wheel, {},
                                               os::cg::MouseButton::left),
              nullptr);
    EXPECT_EQ(os::cg::event_create_scroll_wheel_event(nullptr, os::cg::ScrollEventUnit::line, 0, 3),
              nullptr);
}

TEST(EventCreation, SetFlagsReplacesWhatTheEventCarried) {
    auto event = os::cg::event_create_keyboard_event(nullptr, 0, true);
    ASSERT_NE(event, nullptr);
    os::cg::event_set_flags(*event,
                            os::cg::event_flag_mask_shift | os::cg::event_flag_mask_command);
    // Replaces the shift and command flags set just before, rather than adding control to them.
    os::cg::event_set_flags(*event, os::cg::event_flag_mask_control);
    EXPECT_EQ(event->flags(), os::cg::event_flag_mask_control);
    EXPECT_EQ(event->type(), EventType::key_down);
}

// An event made without a source still reaches the display.
TEST(EventPost, EventWithoutSourceMovesThePointer) {
    test::Xvfb server(test::Xvfb::Options{800, 600, 24, {}});
    test::ScopedEnv display("DISPLAY", server.display());
    // The pointer lands at 123,45 because the fractional coordinates are truncated.
    auto event = os::cg::event_create_mouse_event(nullptr, EventType::mouse_moved, {123.9, 45.2},
                                                  os::cg::MouseButton::left);
    ASSERT_NE(event, nullptr);
    os::cg::event_post(os::cg::EventTapLocation::hid, *event);
    test::RunResult result;
    EXPECT_TRUE(test::wait_until(
        std::chrono::seconds(10),
        [&] {
            result = test::run_program({"xdotool", "getmouselocation"}, server.display());
            // Prefix test; the trailing space keeps y:450 from matching.
            return result.out.rfind("x:123 y:45 ", 0) == 0;
        }))
        << "pointer at " << result.out;
}

}  // namespace
