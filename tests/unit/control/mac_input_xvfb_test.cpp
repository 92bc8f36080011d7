// The injector against a private X display: what a client of that display receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "control/mac_input.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "unit/control/x_input_recorder_support.h"

namespace {

using test::XInputRecord;

// X keycodes and masks of the server's keyboard.
constexpr unsigned kKeyA = 38;
constexpr unsigned kKeyB = 56;
constexpr unsigned kShiftL = 50;
constexpr unsigned kShiftMask = 1 << 0;
constexpr unsigned kControlMask = 1 << 2;
constexpr unsigned kButton1Mask = 1 << 8;

constexpr const char* kWarning =
    "Accessibility permission not granted; input injection will not work until enabled in "
    "System Settings > Privacy & Security > Accessibility.";

vtl::InputEvent mouse(uint8_t type, uint16_t x, uint16_t y, uint8_t button = 0) {
    return {type, x, y, button, 0, 0, 0, false};
}
vtl::InputEvent wheel(int16_t delta) {
    return {3, 0, 0, 0, delta, 0, 0, false};
}
vtl::InputEvent key(bool down, uint16_t vk) {
    return {static_cast<uint8_t>(down ? 4 : 5), 0, 0, 0, 0, vk, 0, false};
}

auto has(XInputRecord::Kind kind, unsigned detail) {
    return [=](const std::vector<XInputRecord>& records) {
        return std::any_of(records.begin(), records.end(), [&](const XInputRecord& r) {
            return r.kind == kind && r.detail == detail;
        });
    };
}

auto motion_at(int x, int y) {
    return [=](const std::vector<XInputRecord>& records) {
        return !records.empty() && records.back().kind == XInputRecord::motion &&
               records.back().x == x && records.back().y == y;
    };
}

class InjectorOnDisplay : public testing::Test {
  protected:
    test::Xvfb server_{test::Xvfb::Options{1280, 720, 24, {}}};
    test::ScopedEnv display_{"DISPLAY", server_.display()};
    test::XInputRecorder recorder_{server_.display()};
    MacInput input_;

    // Waits for a release of B, posted last, so everything posted before it has arrived.
    std::vector<XInputRecord> all_until_marker() {
        input_.inject(key(true, 66));
        input_.inject(key(false, 66));
        EXPECT_TRUE(recorder_.wait_until(has(XInputRecord::key_release, kKeyB)))
            << "the release of B did not arrive";
        auto records = recorder_.records();
        recorder_.clear();
        return records;
    }
};

TEST_F(InjectorOnDisplay, PositionsLandOnTheirPixels) {
    struct Case {
        uint16_t x, y;
        int px, py;
    };
    for (Case c : {Case{0, 0, 0, 0}, Case{65535, 65535, 1279, 719}, Case{32768, 16384, 640, 180}}) {
        input_.inject(mouse(0, c.x, c.y));
        EXPECT_TRUE(recorder_.wait_until(motion_at(c.px, c.py)))
            << "no motion to (" << c.px << ", " << c.py << ") for (" << c.x << ", " << c.y << ")";
    }
}

TEST_F(InjectorOnDisplay, LeftDragArrivesAsMotionWithTheButtonHeld) {
    input_.inject(mouse(1, 0, 0));
    input_.inject(mouse(0, 32768, 32768));
    input_.inject(mouse(2, 32768, 32768));
    auto records = all_until_marker();
    auto press = std::find_if(records.begin(), records.end(), [](const XInputRecord& r) {
        return r.kind == XInputRecord::button_press;
    });
    ASSERT_NE(press, records.end());
    EXPECT_EQ(press->detail, 1u);
    EXPECT_EQ(press->x, 0);
    auto drag = std::find_if(press, records.end(),
                             [](const XInputRecord& r) { return r.kind == XInputRecord::motion; });
    ASSERT_NE(drag, records.end());
    EXPECT_EQ(drag->x, 640);
    EXPECT_EQ(drag->y, 360);
    EXPECT_TRUE(drag->state & kButton1Mask);
    auto release = std::find_if(drag, records.end(), [](const XInputRecord& r) {
        return r.kind == XInputRecord::button_release;
    });
    ASSERT_NE(release, records.end());
    EXPECT_EQ(release->detail, 1u);
}

TEST_F(InjectorOnDisplay, ShiftAArrivesAsAWithShiftAndNothingStaysHeld) {
    input_.inject(key(true, 16));
    input_.inject(key(true, 65));
    input_.inject(key(false, 65));
    input_.inject(key(false, 16));
    auto records = all_until_marker();
    auto a = std::find_if(records.begin(), records.end(), [](const XInputRecord& r) {
        return r.kind == XInputRecord::key_press && r.detail == kKeyA;
    });
    ASSERT_NE(a, records.end());
    EXPECT_EQ(a->state & (kShiftMask | kControlMask), kShiftMask);
    // Shift was no longer held for B.
    auto b = std::find_if(records.begin(), records.end(), [](const XInputRecord& r) {
        return r.kind == XInputRecord::key_press && r.detail == kKeyB;
    });
    ASSERT_NE(b, records.end());
    EXPECT_EQ(b->state & kShiftMask, 0u);
    EXPECT_EQ(recorder_.held_keys(), std::vector<int>{});
}

// While a viewer holds Shift, no key stays down on the server between events either.
TEST_F(InjectorOnDisplay, HeldModifierIsPressedOnlyAroundEachEvent) {
    input_.inject(key(true, 16));
    input_.inject(mouse(1, 100, 100));
    all_until_marker();
    EXPECT_EQ(recorder_.held_keys(), std::vector<int>{});
    input_.inject(mouse(2, 100, 100));
    input_.inject(key(false, 16));
    auto records = all_until_marker();
    auto release = std::find_if(records.begin(), records.end(), [](const XInputRecord& r) {
        return r.kind == XInputRecord::button_release;
    });
    ASSERT_NE(release, records.end());
    EXPECT_TRUE(release->state & kShiftMask);
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const XInputRecord& r) {
                                return r.kind == XInputRecord::key_press && r.detail == kShiftL;
                            }),
              1);
    EXPECT_EQ(recorder_.held_keys(), std::vector<int>{});
}

TEST_F(InjectorOnDisplay, WheelDeltasArriveAsButtonClicks) {
    struct Case {
        int16_t delta;
        unsigned button;
        int clicks;
    };
    for (Case c : {Case{120, 4, 3}, Case{-120, 5, 3}, Case{240, 4, 6}, Case{60, 4, 1},
                   Case{-239, 5, 3}, Case{0, 4, 0}}) {
        SCOPED_TRACE(c.delta);
        input_.inject(wheel(c.delta));
        auto records = all_until_marker();
        int presses = 0, releases = 0, others = 0;
        for (const auto& r : records) {
            bool wheel_button = r.detail == c.button;
            if (r.kind == XInputRecord::button_press) {
                (wheel_button ? presses : others)++;
            } else if (r.kind == XInputRecord::button_release) {
                (wheel_button ? releases : others)++;
            }
        }
        EXPECT_EQ(presses, c.clicks);
        EXPECT_EQ(releases, c.clicks);
        EXPECT_EQ(others, 0);
    }
}

TEST(InjectorWithoutXTest, WarnsOnceAndDropsEvents) {
    test::Xvfb server(test::Xvfb::Options{640, 480, 24, {"-extension", "XTEST"}});
    test::ScopedEnv display("DISPLAY", server.display());
    test::XInputRecorder recorder(server.display());
    test::LogCapture log;
    MacInput input;
    for (auto event : {mouse(0, 100, 100), mouse(1, 100, 100), key(true, 65), wheel(120)}) {
        input.inject(event);
    }
    EXPECT_EQ(log.count(kWarning), 1u);
    EXPECT_FALSE(recorder.wait_until([](const auto& r) { return !r.empty(); },
                                     std::chrono::milliseconds(300)));
}

TEST(InjectorWithoutDisplay, WarnsOnceAndDropsEvents) {
    test::ScopedEnv display("DISPLAY", std::nullopt);
    test::LogCapture log;
    MacInput input;
    input.inject(mouse(1, 100, 100));
    input.inject(key(true, 65));
    EXPECT_EQ(log.count(kWarning), 1u);
    EXPECT_EQ(log.messages().size(), 1u);
}

// A display that goes away while the injector lives leaves it dropping events, nothing worse.
TEST(InjectorOnLostDisplay, DropsEvents) {
    test::Xvfb server(test::Xvfb::Options{640, 480, 24, {}});
    test::ScopedEnv display("DISPLAY", server.display());
    MacInput input;
    input.inject(mouse(0, 100, 100));
    server.kill();
    for (int i = 0; i < 3; ++i) {
        input.inject(mouse(0, 200, 200));
        input.inject(key(true, 65));
        input.inject(key(false, 65));
    }
}

}  // namespace
