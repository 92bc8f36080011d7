// The injector against a private X display: what a client of that display receives.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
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
constexpr unsigned kKeyB = 56;  // the marker's: see all_until_marker
constexpr unsigned kKeyC = 54;
constexpr unsigned kShiftL = 50;
constexpr unsigned kShiftMask = 1 << 0;
constexpr unsigned kControlMask = 1 << 2;
// kButton1Mask is also compared against recorder_.pointer_mask(), the pointer's current button
// state, not only against a received event's state.
constexpr unsigned kButton1Mask = 1 << 8;

// The session id for every event in the single-viewer tests; the two-viewer tests add a second id
// of their own.
constexpr const char* kViewer = "aaaaaaaa-0000-4000-8000-000000000001";

// The exact text the injector logs when it cannot inject; the tests expect it once, however many
// events are dropped.
constexpr const char* kWarning =
    "Accessibility permission not granted; input injection will not work until enabled in "
    "System Settings > Privacy & Security > Accessibility.";

// Builds an event of the given type with the other fields zeroed. As the tests use it, type 0
// moves, 1 presses and 2 releases, and x and y run from 0 to 65535 across the screen.
vtl::InputEvent mouse(uint8_t type, uint16_t x, uint16_t y, uint8_t button = 0) {
    return {type, x, y, button, 0, 0, 0, false};
}
// Type 3 carries a signed wheel delta in the fifth field; the wheel test expects positive deltas
// on button 4 and negative deltas on button 5.
vtl::InputEvent wheel(int16_t delta) {
    return {3, 0, 0, 0, delta, 0, 0, false};
}
// Type 4 is a key-down and 5 a key-up. vk is the viewer's key code: the tests expect 16 to arrive
// as Shift and 65, 66 and 67 as the keys with X keycodes kKeyA, kKeyB and kKeyC.
vtl::InputEvent key(bool down, uint16_t vk) {
    return {static_cast<uint8_t>(down ? 4 : 5), 0, 0, 0, 0, vk, 0, false};
}

// A predicate for recorder_.wait_until: it is true once any record so far has this kind and detail
// (a keycode or a button number), wherever that record sits.
auto has(XInputRecord::Kind kind, unsigned detail) {
    return [=](const std::vector<XInputRecord>& records) {
        return std::any_of(records.begin(), records.end(), [&](const XInputRecord& r) {
            return r.kind == kind && r.detail == detail;
        });
    };
}

// Unlike has, looks only at the latest record, so an earlier motion to the same point does not
// satisfy it once the pointer has moved on; after motions to (0,0) and then (640,180),
// motion_at(0,0) is false.
auto motion_at(int x, int y) {
    return [=](const std::vector<XInputRecord>& records) {
        return !records.empty() && records.back().kind == XInputRecord::motion &&
               records.back().x == x && records.back().y == y;
    };
}

// Each test gets its own 1280x720, 24-bit server. Members are built in declaration order, so
// DISPLAY names the server before the recorder connects and before MacInput is constructed, and
// MacInput is destroyed first.
class InjectorOnDisplay : public testing::Test {
  protected:
    test::Xvfb server_{test::Xvfb::Options{1280, 720, 24, {}}};
    test::ScopedEnv display_{"DISPLAY", server_.display()};
    test::XInputRecorder recorder_{server_.display()};
    MacInput input_;

    // Waits for a release of B, posted last, so everything posted before it has arrived.
    std::vector<XInputRecord> all_until_marker() {
        input_.inject(kViewer, key(true, 66));
        input_.inject(kViewer, key(false, 66));
        // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT; on
        // a timeout the records gathered so far are still returned.
        EXPECT_TRUE(recorder_.wait_until(has(XInputRecord::key_release, kKeyB)))
            << "the release of B did not arrive";
        auto records = recorder_.records();
        // Clearing leaves the recorder empty for the next batch, so a second call sees only what
        // arrived after the first marker.
        recorder_.clear();
        return records;
    }
};

TEST_F(InjectorOnDisplay, PositionsLandOnTheirPixels) {
    struct Case {
        uint16_t x, y;
        int px, py;
    };
    // The expected pixels scale 0..65535 onto 0..width-1 and 0..height-1: 65535 reaches the last
    // pixel (1279, 719), 32768 of 1280 gives 640, and 16384 of 720 gives 180.
    for (Case c : {Case{0, 0, 0, 0}, Case{65535, 65535, 1279, 719}, Case{32768, 16384, 640, 180}}) {
        input_.inject(kViewer, mouse(0, c.x, c.y));
        // motion_at needs the latest record to be this motion, so each case waits for its own move
        // and not for an earlier one.
        EXPECT_TRUE(recorder_.wait_until(motion_at(c.px, c.py)))
            << "no motion to (" << c.px << ", " << c.py << ") for (" << c.x << ", " << c.y << ")";
    }
}

TEST_F(InjectorOnDisplay, LeftDragArrivesAsMotionWithTheButtonHeld) {
    // Press at the top-left corner, move to the centre, release there; on a 1280x720 screen 32768
    // maps to (640, 360).
    input_.inject(kViewer, mouse(1, 0, 0));
    input_.inject(kViewer, mouse(0, 32768, 32768));
    input_.inject(kViewer, mouse(2, 32768, 32768));
    auto records = all_until_marker();
    auto press = std::find_if(records.begin(), records.end(), [](const XInputRecord& r) {
        return r.kind == XInputRecord::button_press;
    });
    ASSERT_NE(press, records.end());
    EXPECT_EQ(press->detail, 1u);
    EXPECT_EQ(press->x, 0);
    // Searching from the press onward checks the order: the motion must come after the press, and
    // the release after the motion.
    auto drag = std::find_if(press, records.end(),
                             [](const XInputRecord& r) { return r.kind == XInputRecord::motion; });
    ASSERT_NE(drag, records.end());
    EXPECT_EQ(drag->x, 640);
    EXPECT_EQ(drag->y, 360);
    // The button-1 bit in the motion's state shows the button was still down while the pointer
    // moved, which is what makes the move a drag.
    EXPECT_TRUE(drag->state & kButton1Mask);
    auto release = std::find_if(drag, records.end(), [](const XInputRecord& r) {
        return r.kind == XInputRecord::button_release;
    });
    ASSERT_NE(release, records.end());
    EXPECT_EQ(release->detail, 1u);
}

TEST_F(InjectorOnDisplay, ShiftAArrivesAsAWithShiftAndNothingStaysHeld) {
    // Shift down, A down and up, Shift up, all posted before the marker.
    input_.inject(kViewer, key(true, 16));
    input_.inject(kViewer, key(true, 65));
    input_.inject(kViewer, key(false, 65));
    input_.inject(kViewer, key(false, 16));
    auto records = all_until_marker();
    auto a = std::find_if(records.begin(), records.end(), [](const XInputRecord& r) {
        return r.kind == XInputRecord::key_press && r.detail == kKeyA;
    });
    ASSERT_NE(a, records.end());
    // Masking with both Shift and Control checks that Shift was held and Control was not.
    EXPECT_EQ(a->state & (kShiftMask | kControlMask), kShiftMask);
    // Shift was no longer held for B.
    auto b = std::find_if(records.begin(), records.end(), [](const XInputRecord& r) {
        return r.kind == XInputRecord::key_press && r.detail == kKeyB;
    });
    ASSERT_NE(b, records.end());
    EXPECT_EQ(b->state & kShiftMask, 0u);
    // held_keys is the set of keys now down on the server; empty means every press was matched by
    // a release.
    EXPECT_EQ(recorder_.held_keys(), std::vector<int>{});
}

// While a viewer holds Shift, no key stays down on the server between events either.
TEST_F(InjectorOnDisplay, HeldModifierIsPressedOnlyAroundEachEvent) {
    // The viewer holds Shift and then the left button, with no Shift release yet.
    input_.inject(kViewer, key(true, 16));
    input_.inject(kViewer, mouse(1, 100, 100));
    all_until_marker();
    // Even so, after the marker no key is down on the server: Shift went down only for the button
    // press.
    EXPECT_EQ(recorder_.held_keys(), std::vector<int>{});
    input_.inject(kViewer, mouse(2, 100, 100));
    input_.inject(kViewer, key(false, 16));
    auto records = all_until_marker();
    auto release = std::find_if(records.begin(), records.end(), [](const XInputRecord& r) {
        return r.kind == XInputRecord::button_release;
    });
    ASSERT_NE(release, records.end());
    // The later button release still carries Shift, because the viewer still held it at that
    // point.
    EXPECT_TRUE(release->state & kShiftMask);
    // The test expects exactly one Shift_L press in this batch, the one around the button release;
    // the Shift key-up and the marker B add none.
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
    // The cases expect three clicks per whole 120 of delta, truncated (240 gives 6, -239 gives 3),
    // one click for a nonzero delta under 120 (60 gives 1) and none for 0.
    for (Case c : {Case{120, 4, 3}, Case{-120, 5, 3}, Case{240, 4, 6}, Case{60, 4, 1},
                   Case{-239, 5, 3}, Case{0, 4, 0}}) {
        SCOPED_TRACE(c.delta);
        input_.inject(kViewer, wheel(c.delta));
        auto records = all_until_marker();
        int presses = 0, releases = 0, others = 0;
        for (const auto& r : records) {
            // Any button press or release that is not of this wheel button counts in others, which
            // must stay zero.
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

// A predicate on a single record, for std::find_if and std::count_if, unlike has, which judges the
// whole vector.
auto presses_of(unsigned keycode) {
    return [=](const XInputRecord& r) {
        return r.kind == XInputRecord::key_press && r.detail == keycode;
    };
}

// A key held with a modifier keeps the modifier while the server repeats it, and while a
// viewer repeats its key-downs as browsers do (30 a second): "AAAA", never "Aaaa".
class ModifiedKeyHeld : public InjectorOnDisplay,
                        public testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(ModifiedKeyHeld, RepeatsWithTheModifierAndLeavesNothingHeld) {
    // Zero leaves the repeating to the server's own autorepeat; otherwise the key-down of A is
    // sent again at this interval.
    const auto repeat_every = GetParam();
    input_.inject(kViewer, key(true, 16));
    input_.inject(kViewer, key(true, 65));
    // 1.5 s is long enough for either kind of repeat to give several presses of A; the test wants
    // more than three.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        if (repeat_every.count() == 0) {
            // A single sleep to the end, where a zero-length sleep in the loop would spin.
            std::this_thread::sleep_until(end);
            break;
        }
        std::this_thread::sleep_for(repeat_every);
        input_.inject(kViewer, key(true, 65));
    }
    input_.inject(kViewer, key(false, 65));
    input_.inject(kViewer, key(false, 16));
    auto records = all_until_marker();
    const auto presses = std::count_if(records.begin(), records.end(), presses_of(kKeyA));
    const auto shifted = std::count_if(records.begin(), records.end(), [](const XInputRecord& r) {
        // Every press of A, the first and each repeat, must carry Shift; shifted == presses means
        // none went without it.
        return presses_of(kKeyA)(r) && (r.state & kShiftMask) != 0;
    });
    EXPECT_GT(presses, 3) << "A was not repeated";
    EXPECT_EQ(shifted, presses) << "presses of A without Shift";
    EXPECT_EQ(recorder_.held_keys(), std::vector<int>{});
}

INSTANTIATE_TEST_SUITE_P(Repeats, ModifiedKeyHeld,
                         testing::Values(std::chrono::milliseconds(0),
                                         std::chrono::milliseconds(33)),
                         [](const auto& info) {
                             // Names the instances by who repeats: 0 ms is the server's
                             // autorepeat, 33 ms the viewer's repeated key-downs.
                             return info.param.count() == 0 ? std::string("ByTheServer")
                                                            : std::string("ByTheViewer");
                         });

// Once the viewer lets go of Shift, a later key goes without it, although A is still down.
TEST_F(InjectorOnDisplay, ALaterKeyCarriesOnlyTheModifiersStillHeld) {
    // Shift down, A down, Shift up while A stays down, then C pressed and released, and A up last.
    input_.inject(kViewer, key(true, 16));
    input_.inject(kViewer, key(true, 65));
    input_.inject(kViewer, key(false, 16));
    input_.inject(kViewer, key(true, 67));
    input_.inject(kViewer, key(false, 67));
    input_.inject(kViewer, key(false, 65));
    auto records = all_until_marker();
    auto a = std::find_if(records.begin(), records.end(), presses_of(kKeyA));
    auto c = std::find_if(records.begin(), records.end(), presses_of(kKeyC));
    ASSERT_NE(a, records.end());
    ASSERT_NE(c, records.end());
    // A was pressed with Shift; C, pressed after Shift's release, must not carry it.
    EXPECT_TRUE(a->state & kShiftMask);
    EXPECT_EQ(c->state & kShiftMask, 0u);
    EXPECT_EQ(recorder_.held_keys(), std::vector<int>{});
}

// What a viewer's events hold down is let go of once that viewer can no longer let go itself.
struct LetGo {
    // Shown as the test's name in gtest output, through PrintTo and the name generator.
    const char* name;
    // Takes the unique_ptr by reference, so a case can destroy the injector itself and not only
    // call it.
    std::function<void(std::unique_ptr<MacInput>&)> act;
};

// gtest uses this to print the parameter, so failures show the case's name instead of raw bytes.
void PrintTo(const LetGo& c, std::ostream* out) {
    *out << c.name;
}

// The same setup as InjectorOnDisplay, but with the injector behind a unique_ptr, so that
// destroying it can be one of the cases.
class InjectorLetsGo : public testing::TestWithParam<LetGo> {
  protected:
    test::Xvfb server_{test::Xvfb::Options{1280, 720, 24, {}}};
    test::ScopedEnv display_{"DISPLAY", server_.display()};
    test::XInputRecorder recorder_{server_.display()};
    // Declared last, so the injector is destroyed before the recorder and the server even when a
    // case does not reset it.
    std::unique_ptr<MacInput> input_ = std::make_unique<MacInput>();
};

TEST_P(InjectorLetsGo, KeysButtonsAndModifiersWhereThePointerIs) {
    // Shift and A held, the left button pressed at (320, 180) and dragged to the centre (640,
    // 360).
    input_->inject(kViewer, key(true, 16));
    input_->inject(kViewer, key(true, 65));
    input_->inject(kViewer, mouse(1, 16384, 16384));
    input_->inject(kViewer, mouse(0, 32768, 32768));
    // Held, A repeats: the drag is not the last event for long.
    ASSERT_TRUE(recorder_.wait_until([](const std::vector<XInputRecord>& records) {
        // any_of rather than motion_at, because A's repeats may already follow the motion.
        return std::any_of(records.begin(), records.end(), [](const XInputRecord& r) {
            return r.kind == XInputRecord::motion && r.x == 640 && r.y == 360;
        });
    })) << "the drag did not arrive";
    // The button is down on the server before the let-go, so a later zero mask is the work of the
    // case.
    ASSERT_NE(recorder_.pointer_mask() & kButton1Mask, 0u);
    recorder_.clear();

    // Runs the case: end the viewer's session, cut off every viewer, or destroy the injector.
    GetParam().act(input_);
    unsigned mask = 0;
    std::vector<int> held;
    // Rereads the server's state on each check and keeps the last values for the failure message.
    EXPECT_TRUE(recorder_.wait_until([&](const auto&) {
        held = recorder_.held_keys();
        mask = recorder_.pointer_mask();
        return held.empty() && mask == 0;
    })) << "still held: "
        << held.size() << " keys, pointer mask 0x" << std::hex << mask;
    // The release must arrive as a real button event, not only as a cleared mask.
    ASSERT_TRUE(recorder_.wait_until(has(XInputRecord::button_release, 1)))
        << "no release of the left button arrived";
    auto release =
        std::find_if(recorder_.records().begin(), recorder_.records().end(),
                     [](const XInputRecord& r) { return r.kind == XInputRecord::button_release; });
    ASSERT_NE(release, recorder_.records().end());
    EXPECT_EQ(release->detail, 1u);
    // The release lands where the pointer was left, at the end of the drag, not at the press point
    // (320, 180).
    EXPECT_EQ(release->x, 640);
    EXPECT_EQ(release->y, 360);
    // Past the server's autorepeat delay, nothing types on.
    recorder_.clear();
    // Expects no key press for 1.2 s after clearing; a key left down would set off the server's
    // autorepeat.
    EXPECT_FALSE(recorder_.wait_until(
        [](const auto& records) {
            return std::any_of(records.begin(), records.end(), [](const XInputRecord& r) {
                return r.kind == XInputRecord::key_press;
            });
        },
        std::chrono::milliseconds(1200)))
        << "a key press arrived after the release";
}

// One run per way of cutting a viewer off; the name generator uses each case's name as the test's
// suffix.
INSTANTIATE_TEST_SUITE_P(
    Table, InjectorLetsGo,
    testing::Values(LetGo{"SessionEnds", [](auto& input) { input->release_session(kViewer); }},
                    LetGo{"EveryViewerCutOff", [](auto& input) { input->release_all(); }},
                    LetGo{"InjectorGoes", [](auto& input) { input.reset(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A key that two viewers hold stays down until the second lets go; one viewer's end lets go
// of nothing another holds.
TEST_F(InjectorOnDisplay, SessionEndLetsGoOnlyOfWhatNoOtherSessionHolds) {
    // A second session id; both sessions share the one injector and the one server.
    const std::string other = "bbbbbbbb-0000-4000-8000-000000000002";
    // Both sessions hold A, only kViewer holds C, and only the other session holds the left
    // button.
    input_.inject(kViewer, key(true, 65));
    input_.inject(other, key(true, 65));
    input_.inject(kViewer, key(true, 67));
    input_.inject(other, mouse(1, 0, 0));
    // The button press is the last event posted, so its arrival means the keys posted before it
    // have arrived too.
    ASSERT_TRUE(recorder_.wait_until(has(XInputRecord::button_press, 1))) << "no press arrived";
    input_.release_session(kViewer);
    ASSERT_TRUE(recorder_.wait_until(has(XInputRecord::key_release, 54))) << "C was not released";
    // A stays down because the other session still holds it; only C, which kViewer alone held, is
    // released.
    EXPECT_EQ(recorder_.held_keys(), std::vector<int>{static_cast<int>(kKeyA)});
    // The other session's button is still down as well.
    EXPECT_NE(recorder_.pointer_mask() & kButton1Mask, 0u);
    input_.release_session(other);
    EXPECT_TRUE(recorder_.wait_until([&](const auto&) {
        return recorder_.held_keys().empty() && recorder_.pointer_mask() == 0;
    })) << "the other viewer's key and button are still held";
}

// A modifier let go of at a session's end leaves the server at once, also while another
// viewer's key repeats: its repeats go on without it.
TEST_F(InjectorOnDisplay, ModifierLetGoAtASessionsEndLeavesTheServerWhileAnotherKeyRepeats) {
    const std::string other = "bbbbbbbb-0000-4000-8000-000000000002";
    // Shift comes from kViewer and A from the other session, which the server then autorepeats.
    input_.inject(kViewer, key(true, 16));
    input_.inject(other, key(true, 65));
    ASSERT_TRUE(recorder_.wait_until(has(XInputRecord::key_press, kKeyA))) << "A did not arrive";
    input_.release_session(kViewer);
    std::vector<int> held;
    // Waits until only A is down: Shift has left the server although A is still held and
    // repeating.
    EXPECT_TRUE(recorder_.wait_until([&](const auto&) {
        held = recorder_.held_keys();
        return held == std::vector<int>{static_cast<int>(kKeyA)};
    })) << "the server still holds Shift (or lost A): "
        << testing::PrintToString(held);
    // Clearing first means the next press of A found is a repeat made after Shift's release.
    recorder_.clear();
    ASSERT_TRUE(recorder_.wait_until(has(XInputRecord::key_press, kKeyA))) << "A did not repeat";
    const auto& records = recorder_.records();
    auto repeat = std::find_if(records.begin(), records.end(), [](const XInputRecord& r) {
        return r.kind == XInputRecord::key_press && r.detail == kKeyA;
    });
    // The repeat must not carry Shift.
    EXPECT_EQ(repeat->state & kShiftMask, 0u) << "A repeats with Shift";
    // Releases A so it stops repeating before teardown.
    input_.release_session(other);
}

// Injecting waits for no answer from the server: one that has stopped reading holds up no
// viewer's event (as long as the connection's buffers take them: a few dozen events).
TEST(InjectorOnStoppedServer, PostsWithoutWaitingForAnAnswer) {
    test::Xvfb server(test::Xvfb::Options{640, 480, 24, {}});
    test::ScopedEnv display("DISPLAY", server.display());
    MacInput input;
    // Posted while the server still runs, so what is timed afterwards is posting to a server that
    // has stopped.
    input.inject(kViewer, mouse(0, 100, 100));
    ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
    // Posting runs on another thread, so an inject that blocks shows up as a timeout and not as a
    // hung test.
    auto posting = std::async(std::launch::async, [&] {
        for (uint16_t i = 0; i < 20; ++i) {
            // Twenty moves across the screen, with i * 3000 reaching 57000, still within uint16_t.
            input.inject(kViewer, mouse(0, i * 3000, i * 3000));
        }
        input.inject(kViewer, key(true, 65));
        input.inject(kViewer, key(false, 65));
    });
    const bool posted = posting.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The server resumes before the check and before the future's destructor, which for std::async
    // waits for the task to end.
    kill(server.pid(), SIGCONT);
    EXPECT_TRUE(posted) << "injecting waited for the stopped server";
}

TEST(InjectorWithoutXTest, WarnsOnceAndDropsEvents) {
    // Xvfb's -extension flag starts the server without the XTEST extension.
    test::Xvfb server(test::Xvfb::Options{640, 480, 24, {"-extension", "XTEST"}});
    test::ScopedEnv display("DISPLAY", server.display());
    test::XInputRecorder recorder(server.display());
    test::LogCapture log;
    MacInput input;
    for (auto event : {mouse(0, 100, 100), mouse(1, 100, 100), key(true, 65), wheel(120)}) {
        input.inject(kViewer, event);
    }
    // Four events give one warning.
    EXPECT_EQ(log.count(kWarning), 1u);
    // No input of any kind reaches a client of the server within 300 ms.
    EXPECT_FALSE(recorder.wait_until([](const auto& r) { return !r.empty(); },
                                     std::chrono::milliseconds(300)));
}

TEST(InjectorWithoutDisplay, WarnsOnceAndDropsEvents) {
    // nullopt unsets DISPLAY for this scope.
    test::ScopedEnv display("DISPLAY", std::nullopt);
    test::LogCapture log;
    MacInput input;
    input.inject(kViewer, mouse(1, 100, 100));
    input.inject(kViewer, key(true, 65));
    EXPECT_EQ(log.count(kWarning), 1u);
    // The warning is the only message logged.
    EXPECT_EQ(log.messages().size(), 1u);
}

// A display that goes away while the injector lives leaves it dropping events, nothing worse:
// one warning, no wait, and no event sent elsewhere (to a display that $DISPLAY names later).
TEST(InjectorOnLostDisplay, DropsEvents) {
    test::Xvfb server(test::Xvfb::Options{640, 480, 24, {}});
    test::ScopedEnv display("DISPLAY", server.display());
    // Before the tap's own thread starts, which may meet the loss first: the logger cannot be
    // replaced under a thread that writes to it.
    test::LogCapture log;
    MacInput input;
    // The first event goes to the first server, so the injector is already using it before it
    // dies.
    input.inject(kViewer, mouse(0, 100, 100));
    // Clearing drops anything logged so far, so the counts below cover only the loss.
    log.clear();
    // The server dies while the injector is still alive.
    server.kill();
    // A second server and a DISPLAY that names it; events reaching it would mean the injector had
    // connected anew.
    test::Xvfb other(test::Xvfb::Options{640, 480, 24, {}});
    test::ScopedEnv other_display("DISPLAY", other.display());
    test::XInputRecorder recorder(other.display());

    // Runs on its own thread, so a wait on the dead connection shows up as a timeout.
    auto posting = std::async(std::launch::async, [&] {
        // Three rounds of every kind of event, eighteen injections in all.
        for (int i = 0; i < 3; ++i) {
            input.inject(kViewer, mouse(0, 200, 200));
            input.inject(kViewer, mouse(1, 200, 200, 0));
            input.inject(kViewer, mouse(2, 200, 200, 0));
            input.inject(kViewer, wheel(120));
            input.inject(kViewer, key(true, 65));
            input.inject(kViewer, key(false, 65));
        }
    });
    ASSERT_EQ(posting.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "injecting to the lost display did not return within 5 s";

    const std::string lost = "Input: the display's connection is lost; events are dropped";
    // However many events are dropped, the loss is logged only once.
    ASSERT_EQ(log.count(lost), 1u) << "one warning for all the dropped events";
    EXPECT_EQ(log.entries()[log.index_of(lost)].level, spdlog::level::warn);
    EXPECT_EQ(log.messages().size(), 1u) << "nothing else said";
    EXPECT_FALSE(recorder.wait_until([](const auto& r) { return !r.empty(); },
                                     std::chrono::milliseconds(300)))
        << "an event reached the display that $DISPLAY names now";
}

}  // namespace
