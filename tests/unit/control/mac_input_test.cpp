/*
 * Tests how MacInput turns viewer input events into posted events: a RecordingTap stores what each
 * posted event carried, and the tests compare that list with the one they expect. The main
 * display's bounds come from an Xvfb server that InjectorTest starts once per suite at 1280x720
 * and names through DISPLAY for each test. Table cases cover button precedence, modifier flags and
 * input that posts nothing; wheel cases cover the delta-to-lines rule; direct tests cover how
 * positions map onto the main display, also when that display is away from the origin.
 */
#include "control/mac_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <ostream>
#include <vector>

#include "os/cg/event.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/x_screen.h"
#include "support/xvfb.h"

namespace {

using os::cg::EventType;
using os::cg::MouseButton;

// What one posted event carried.
struct Posted {
    EventType type;
    MouseButton button = MouseButton::left;
    double x = 0;
    double y = 0;
    int32_t lines = 0;
    uint16_t key = 0;
    uint64_t flags = 0;

    // Defaulted equality compares every field, doubles exactly, so expected positions must match
    // to the bit.
    bool operator==(const Posted&) const = default;
};

// gtest calls this to show a Posted in a failure message; flags are printed in hex and the stream
// is set back to decimal afterwards.
void PrintTo(const Posted& p, std::ostream* out) {
    *out << "{type " << static_cast<int>(p.type) << ", button " << static_cast<int>(p.button)
         << ", (" << p.x << ", " << p.y << "), lines " << p.lines << ", key " << p.key
         << ", flags 0x" << std::hex << p.flags << std::dec << "}";
}

class RecordingTap final : public os::cg::EventTap {
  public:
    void post(const os::cg::Event& e) override {
        // Of the wheel values only the first is kept, as lines.
        posted.push_back({e.type(), e.button(), e.location().x, e.location().y, e.wheel1(),
                          e.key_code(), e.flags()});
    }
    std::vector<Posted> posted;
};

// Fields go in the order type, x, y, button, wheel delta, key, then two more left at 0 and false;
// as the helpers below use it, type 0 is a move, 1 a button down, 2 a button up, 3 a wheel turn, 4
// a key down and 5 a key up.
vtl::InputEvent mouse(uint8_t type, uint16_t x = 0, uint16_t y = 0, uint8_t button = 0) {
    return {type, x, y, button, 0, 0, 0, false};
}
vtl::InputEvent move(uint16_t x = 0, uint16_t y = 0) {
    return mouse(0, x, y);
}
vtl::InputEvent down(uint8_t button) {
    return mouse(1, 0, 0, button);
}
vtl::InputEvent up(uint8_t button) {
    return mouse(2, 0, 0, button);
}
vtl::InputEvent wheel(int16_t delta) {
    return {3, 0, 0, 0, delta, 0, 0, false};
}
vtl::InputEvent key_down(uint16_t vk) {
    return {4, 0, 0, 0, 0, vk, 0, false};
}
vtl::InputEvent key_up(uint16_t vk) {
    return {5, 0, 0, 0, 0, vk, 0, false};
}

Posted key_event(bool is_down, uint16_t key, uint64_t flags = 0) {
    return {
        is_down ? EventType::key_down : EventType::key_up, MouseButton::left, 0, 0, 0, key, flags};
}
Posted at_origin(EventType type, MouseButton button = MouseButton::left, uint64_t flags = 0) {
    return {type, button, 0, 0, 0, 0, flags};
}

// Flag bits that the expected events carry for a held Shift and a held Command.
constexpr uint64_t kShift = 0x20000;
constexpr uint64_t kCommand = 0x100000;

// The main display's bounds come from the X display, so the injector runs against one.
class InjectorTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // One server for the whole suite; display_ points DISPLAY at it for each test.
        server_ = new test::Xvfb(test::Xvfb::Options{1280, 720, 24, {}});
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // One MacInput gets every event in order, so held buttons and modifiers carry across the list;
    // the result is everything that reached the tap.
    std::vector<Posted> run(const std::vector<vtl::InputEvent>& events) {
        auto tap = std::make_shared<RecordingTap>();
        MacInput input(tap);
        for (const auto& event : events) {
            input.inject("viewer", event);
        }
        return tap->posted;
    }

    static test::Xvfb* server_;
    test::ScopedEnv display_{"DISPLAY", server_->display()};
};

test::Xvfb* InjectorTest::server_ = nullptr;

struct Sequence {
    const char* name;
    std::vector<vtl::InputEvent> events;
    std::vector<Posted> posted;
};

void PrintTo(const Sequence& s, std::ostream* out) {
    *out << s.name;
}

class InjectorSequence : public InjectorTest, public testing::WithParamInterface<Sequence> {};

TEST_P(InjectorSequence, PostsTheseEvents) {
    EXPECT_EQ(run(GetParam().events), GetParam().posted);
}

// In DragPrecedence, a move with all three buttons down drags with left; releasing left hands the
// drag to right, then right's release hands it to center, and with nothing held a move is a plain
// mouse_moved. In ShiftThenA, the letter's key up is still flagged Shift, and once Shift is up the
// next key down has no flags.
INSTANTIATE_TEST_SUITE_P(
    Table, InjectorSequence,
    testing::Values(
        Sequence{"MoveWithNothingHeld", {move()}, {at_origin(EventType::mouse_moved)}},
        // Left wins over right, right over middle; each release hands the drag on.
        Sequence{"DragPrecedence",
                 {down(0), down(2), down(1), move(), up(0), move(), up(2), move(), up(1), move()},
                 {at_origin(EventType::left_mouse_down),
                  at_origin(EventType::right_mouse_down, MouseButton::right),
                  at_origin(EventType::other_mouse_down, MouseButton::center),
                  at_origin(EventType::left_mouse_dragged), at_origin(EventType::left_mouse_up),
                  at_origin(EventType::right_mouse_dragged, MouseButton::right),
                  at_origin(EventType::right_mouse_up, MouseButton::right),
                  at_origin(EventType::other_mouse_dragged, MouseButton::center),
                  at_origin(EventType::other_mouse_up, MouseButton::center),
                  at_origin(EventType::mouse_moved)}},
        Sequence{"ButtonsBeyondTwoAreTheLeftButton",
                 {down(3), move(), up(255), move()},
                 {at_origin(EventType::left_mouse_down), at_origin(EventType::left_mouse_dragged),
                  at_origin(EventType::left_mouse_up), at_origin(EventType::mouse_moved)}},
        Sequence{"ShiftThenA",
                 {key_down(16), key_down(65), key_up(65), key_up(16), key_down(65)},
                 {key_event(true, 0, kShift), key_event(false, 0, kShift), key_event(true, 0)}},
        // Both Windows keys hold the one Command bit: releasing either clears it.
        Sequence{"CommandThroughBothWindowsKeys",
                 {key_down(91), key_down(92), key_down(66), key_up(92), key_down(66)},
                 {key_event(true, 11, kCommand), key_event(true, 11)}},
        Sequence{
            "CapsLockDoesNothing", {key_down(20), key_up(20), key_down(67)}, {key_event(true, 8)}},
        Sequence{"KeyUpWithoutKeyDown", {key_up(66)}, {key_event(false, 11)}},
        Sequence{"HeldModifiersTravelWithMouseAndWheel",
                 {key_down(16), key_down(17), down(0), wheel(120), key_up(17), up(0)},
                 {at_origin(EventType::left_mouse_down, MouseButton::left, kShift | 0x40000),
                  {EventType::scroll_wheel, MouseButton::left, 0, 0, 3, 0, kShift | 0x40000},
                  at_origin(EventType::left_mouse_up, MouseButton::left, kShift)}},
        // Side-specific modifier codes, unmapped keys and unknown event types post nothing.
        Sequence{"InexpressibleInput",
                 {key_down(160), key_down(96), key_up(44), mouse(6), mouse(255), key_down(65)},
                 {key_event(true, 0)}}),
    [](const auto& info) { return std::string(info.param.name); });

struct WheelCase {
    int16_t delta;
    int32_t lines;
};

void PrintTo(const WheelCase& c, std::ostream* out) {
    *out << "delta " << c.delta << " -> " << c.lines << " lines";
}

class InjectorWheel : public InjectorTest, public testing::WithParamInterface<WheelCase> {};

// Each whole notch of 120 gives three lines, truncated toward zero, and a nonzero delta under one
// notch still scrolls one line its way: 200 is one notch and 3 lines, -239 is -3, 60 and 1 give 1,
// and 32767 is 273 notches and 819 lines.
TEST_P(InjectorWheel, PostsOneScrollOfTheseLines) {
    auto posted = run({wheel(GetParam().delta)});
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].type, EventType::scroll_wheel);
    EXPECT_EQ(posted[0].lines, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Deltas, InjectorWheel,
                         testing::Values(WheelCase{120, 3}, WheelCase{240, 6}, WheelCase{-120, -3},
                                         WheelCase{200, 3}, WheelCase{-239, -3}, WheelCase{60, 1},
                                         WheelCase{-60, -1}, WheelCase{1, 1}, WheelCase{0, 0},
                                         WheelCase{32767, 819}, WheelCase{-32768, -819}),
                         [](const auto& info) {
                             // Names each case by its delta, spelling a negative sign as minus,
                             // because gtest case names allow only letters, digits and
                             // underscores.
                             int d = info.param.delta;
                             return (d < 0 ? "minus" : "") + std::to_string(std::abs(d));
                         });

// Positions land on the main display, unrounded: 65535 is the edge just past its last point.
TEST_F(InjectorTest, PositionsSpanTheMainDisplay) {
    // Each coordinate is value / 65535 times the display's size plus its origin, done as one fused
    // multiply-add: 65535 lands on 1280 and 720 exactly, and 32768 gives a little over 640 rather
    // than being rounded to it.
    auto posted = run({move(0, 0), move(65535, 65535), move(32768, 0), move(0, 16384)});
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[0].x, 0);
    EXPECT_EQ(posted[0].y, 0);
    EXPECT_EQ(posted[1].x, 1280);
    EXPECT_EQ(posted[1].y, 720);
    EXPECT_EQ(posted[2].x, std::fma(32768 / 65535.0, 1280, 0));
    EXPECT_NE(posted[2].x, 640);
    EXPECT_EQ(posted[3].y, std::fma(16384 / 65535.0, 720, 0));
}

TEST_F(InjectorTest, PositionsFollowAMainDisplayAwayFromTheOrigin) {
    // A server of its own whose main monitor sits at (200, 100) and is 640x360, so 0 maps to that
    // origin and 65535 to 200 + 640 = 840 and 100 + 360 = 460.
    test::Xvfb server(test::Xvfb::Options{1280, 720, 24, {}});
    test::XScreen(server.display()).add_monitor("main", {200, 100, 640, 360}, true);
    test::ScopedEnv display("DISPLAY", server.display());
    // The button down takes its position from the event too, mapped the same way as a move.
    auto posted = run({move(0, 0), move(65535, 65535), mouse(1, 32768, 32768)});
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(posted[0].x, 200);
    EXPECT_EQ(posted[0].y, 100);
    EXPECT_EQ(posted[1].x, 840);
    EXPECT_EQ(posted[1].y, 460);
    EXPECT_EQ(posted[2].x, std::fma(32768 / 65535.0, 640, 200));
    EXPECT_EQ(posted[2].y, std::fma(32768 / 65535.0, 360, 100));
}

// The capture size is kept, but positions map onto the display's own bounds.
TEST_F(InjectorTest, ScreenSizeDoesNotChangeTheMapping) {
    auto tap = std::make_shared<RecordingTap>();
    MacInput input(tap);
    // A capture size of 100x50 still leaves 65535 mapping to the display's 1280x720.
    input.set_screen_size(100, 50);
    input.inject("viewer", move(65535, 65535));
    ASSERT_EQ(tap->posted.size(), 1u);
    EXPECT_EQ(tap->posted[0].x, 1280);
    EXPECT_EQ(tap->posted[0].y, 720);
}

// Against the Xvfb display, constructing MacInput logs no permission warning.
TEST_F(InjectorTest, NoWarningWhenTheDisplayAcceptsSyntheticInput) {
    test::LogCapture log;
    MacInput input(std::make_shared<RecordingTap>());
    EXPECT_EQ(log.count("Accessibility permission not granted"), 0u);
}

}  // namespace
