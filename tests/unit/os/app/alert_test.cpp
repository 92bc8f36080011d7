/*
 * Drives the modal Alert on a virtual X server. Each fixture starts its own server and points
 * DISPLAY at it. A three-button alert runs on the main thread while a second thread plays the
 * user, waiting for the alert's window and then typing or clicking through the desktop helpers.
 * run_modal() blocks until an answer comes, so the acting thread has to end it, normally with
 * Escape or a button, and is joined afterwards. The parameterized suites check which key or click
 * gives which answer, and that a key held before the alert appeared answers nothing; the single
 * tests cover button layout, aborting from a timer, UTF-8 drawing and running without a display.
 */
#include "os/app/alert.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <thread>

#include "os/app/application.h"
#include "support/desktop.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using os::app::Alert;
using os::app::alert_first_button_return;
using os::app::modal_response_abort;

constexpr const char* kMessage = "Three ways out";

class AlertTest : public testing::Test {
  protected:
    // Shows a three-button alert on this (main) thread while `person` acts on another.
    int run_with(const std::function<void(const std::string&)>& person) {
        Alert alert;
        alert.set_message_text(kMessage);
        alert.set_informative_text("Pick one of the buttons below.");
        alert.add_button("One");
        alert.add_button("Two");
        alert.add_button("Three");
        // The acting thread starts before run_modal() and captures by reference. It is joined only
        // after run_modal() returns, so `person` stays alive while it acts.
        std::thread acting([&] { person(server_.display()); });
        int answer = alert.run_modal();
        acting.join();
        return answer;
    }

    test::Xvfb server_;
    // Declared after server_, so server_.display() is ready when this is built.
    test::ScopedEnv display_{"DISPLAY", server_.display()};
};

// Waits for the alert by its message text, then for keyboard focus, before pressing, so the key
// reaches a window able to take it. ASSERT_TRUE here returns only from this helper: the failure is
// recorded and the caller carries on.
void type(const std::string& display, const std::string& key) {
    auto window = test::wait_for_window(display, kMessage);
    ASSERT_TRUE(window);
    ASSERT_TRUE(test::wait_for_focus(display, window->id));
    test::press_key(display, key);
}

// Buttons are found as windows named by their titles.
void click_button(const std::string& display, const std::string& title) {
    auto button = test::wait_for_window(display, title);
    ASSERT_TRUE(button);
    test::click(display, *button);
}

struct AnswerCase {
    const char* name;
    std::function<void(const std::string&)> person;
    int expected;
};

class AlertAnswers : public AlertTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(AlertAnswers, ButtonsAnswerInTheOrderAdded) {
    test::LogCapture log;
    EXPECT_EQ(run_with(GetParam().person), GetParam().expected);
    // Checks that the window actually leaves the server after run_modal returns.
    EXPECT_TRUE(test::wait_until_gone(server_.display(), kMessage));
    // Its windows were destroyed children first: no request named a window already gone.
    EXPECT_EQ(log.count("X protocol error"), 0u) << testing::PrintToString(log.messages());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AlertAnswers,
    testing::Values(AnswerCase{"ReturnPressesTheFirst", [](auto& d) { type(d, "Return"); },
                               alert_first_button_return},
                    AnswerCase{"KeypadEnterPressesTheFirst", [](auto& d) { type(d, "KP_Enter"); },
                               alert_first_button_return},
                    AnswerCase{"EscapePressesTheLast", [](auto& d) { type(d, "Escape"); },
                               alert_first_button_return + 2},
                    AnswerCase{"OtherKeysDoNothing",
                               [](auto& d) {
                                   // space and q are ignored, so only the final Escape answers,
                                   // giving the last button.
                                   type(d, "space");
                                   type(d, "q");
                                   type(d, "Escape");
                               },
                               alert_first_button_return + 2},
                    AnswerCase{"ClickOnTheSecond", [](auto& d) { click_button(d, "Two"); },
                               alert_first_button_return + 1},
                    AnswerCase{"ClickOnTheLast", [](auto& d) { click_button(d, "Three"); },
                               alert_first_button_return + 2},
                    // A press that leaves the button before its release presses nothing.
                    AnswerCase{"PressDraggedOffTheButtonIsNoClick",
                               [](auto& d) {
                                   // The press starts on Two and moves to (5, 5) before the
                                   // release. The Return that follows must still give the first
                                   // button, which shows Two was not pressed.
                                   auto two = test::wait_for_window(d, "Two");
                                   ASSERT_TRUE(two);
                                   test::move_pointer_to(d, *two);
                                   test::run_program({"xdotool", "mousedown", "1"}, d);
                                   test::run_program({"xdotool", "mousemove", "5", "5"}, d);
                                   test::run_program({"xdotool", "mouseup", "1"}, d);
                                   type(d, "Return");
                               },
                               alert_first_button_return}),
    [](const auto& info) { return std::string(info.param.name); });

// A key held down before the alert appeared (a viewer's, say, whose release waits behind the
// alert) answers nothing: not when the server repeats it, not when it is let go. A key
// pressed afresh still does.
struct HeldKeyCase {
    const char* name;
    std::chrono::milliseconds held_on;  // after the alert has the keyboard
};

void PrintTo(const HeldKeyCase& c, std::ostream* out) {
    *out << c.name;
}

class AlertKeyHeldBefore : public AlertTest, public testing::WithParamInterface<HeldKeyCase> {};

// Return is held before the alert exists. If that press, a repeat or the release counted, the
// answer would be the first button, so getting the last (from Escape) shows none of them did.
TEST_P(AlertKeyHeldBefore, AnswersNothing) {
    const std::string& d = server_.display();
    ASSERT_EQ(test::run_program({"xdotool", "keydown", "Return"}, d).status, 0);
    int answer = run_with([&](const std::string& display) {
        auto window = test::wait_for_window(display, kMessage);
        ASSERT_TRUE(window);
        ASSERT_TRUE(test::wait_for_focus(display, window->id));
        // The 1200 ms hold outlasts the autorepeat delay noted below, so repeated presses arrive
        // while the alert has focus.
        std::this_thread::sleep_for(GetParam().held_on);
        test::run_program({"xdotool", "keyup", "Return"}, display);
        type(display, "Escape");
    });
    EXPECT_EQ(answer, alert_first_button_return + 2);
}

INSTANTIATE_TEST_SUITE_P(Keys, AlertKeyHeldBefore,
                         // The server's autorepeat starts 660 ms after the press.
                         testing::Values(HeldKeyCase{"LetGoAtOnce", 0ms},
                                         HeldKeyCase{"RepeatingForASecond", 1200ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// Buttons are added as One, Two, Three, and the checks want x to fall in that order, so the
// first-added default button is rightmost.
TEST_F(AlertTest, LaidOutRightToLeftWithTheDefaultRightmost) {
    std::vector<test::WindowInfo> buttons;
    run_with([&](const std::string& d) {
        for (const char* title : {"One", "Two", "Three"}) {
            // A missing button is skipped rather than asserted; the size check after run_modal
            // reports it.
            if (auto w = test::wait_for_window(d, title)) {
                buttons.push_back(*w);
            }
        }
        type(d, "Escape");
    });
    ASSERT_EQ(buttons.size(), 3u);
    EXPECT_GT(buttons[0].x, buttons[1].x);
    EXPECT_GT(buttons[1].x, buttons[2].x);
}

// A repeating 20 ms timer on the application loop polls for the alert's window. Once the window is
// there, the timer invalidates itself and aborts the modal session from inside the loop, with no
// user input.
TEST_F(AlertTest, AbortFromATimerClosesTheWindow) {
    auto& app = os::app::Application::shared();
    bool was_shown = false;
    app.schedule_timer(20ms, true, [&](os::app::Timer& timer) {
        for (const auto& w : test::viewable_windows(server_.display())) {
            if (w.name == kMessage) {
                was_shown = true;
                timer.invalidate();
                app.abort_modal();
            }
        }
    });
    // The person does nothing, so only the timer's abort can end run_modal.
    EXPECT_EQ(run_with([](const std::string&) {}), modal_response_abort);
    EXPECT_TRUE(was_shown);
    EXPECT_TRUE(test::wait_until_gone(server_.display(), kMessage));
}

// Dark text pixels and pixels of the default button's face inside the window.
std::pair<int, int> count_pixels(const test::Image& image, const test::WindowInfo& window) {
    // Ink is any pixel with all three channels below 90. The default face counts only exact
    // matches of one colour, so blended edges are left out.
    int ink = 0;
    int default_face = 0;
    for (int y = window.y; y < window.y + window.height; ++y) {
        for (int x = window.x; x < window.x + window.width; ++x) {
            auto p = image.at(x, y);
            ink += (p.r < 90 && p.g < 90 && p.b < 90) ? 1 : 0;
            default_face += (p.r == 47 && p.g == 111 && p.b == 222) ? 1 : 0;
        }
    }
    return {ink, default_face};
}

TEST_F(AlertTest, Utf8TextsAreShown) {
    // The message and informative texts contain multi-byte UTF-8 sequences.
    const std::string message =
        "Zugriff erlauben? \xe2\x80\x94 Gr\xc3\xbc\xc3\x9f"
        "e";
    Alert alert;
    alert.set_message_text(message);
    alert.set_informative_text(
        "\xc3\x9c"
        "berpr\xc3\xbc"
        "fen Sie die Sitzung.");
    alert.add_button("Allow");
    alert.add_button("Deny");
    std::optional<test::Image> shot;
    std::optional<test::WindowInfo> window;
    std::thread person([&] {
        const std::string& d = server_.display();
        window = test::wait_for_window(d, message);  // found by its UTF-8 name
        if (window && test::wait_for_focus(d, window->id)) {
            // Screenshots are taken again until both counts pass, since drawing may lag behind the
            // window's appearance.
            shot = test::screenshot_until(d, [&](const test::Image& image) {
                auto [ink, face] = count_pixels(image, *window);
                return ink > 100 && face > 1000;
            });
        }
        // Escape is pressed even if an earlier step failed, so run_modal returns and join does not
        // hang.
        test::press_key(d, "Escape");
    });
    int answer = alert.run_modal();
    person.join();
    // With two buttons, Escape gives the last one, Deny, at index 1.
    EXPECT_EQ(answer, alert_first_button_return + 1);
    ASSERT_TRUE(window && shot);
    // Counts again on the kept shot so the expectations report the actual numbers.
    auto [ink, default_face] = count_pixels(*shot, *window);
    EXPECT_GT(ink, 100);            // the two texts' strokes
    EXPECT_GT(default_face, 1000);  // the default button stands out
}

TEST(AlertWithoutDisplay, IsNotShownAndWarnsOnce) {
    // DISPLAY is unset for this test's scope, so there is no server to reach.
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    test::LogCapture log;
    Alert alert;
    alert.set_message_text("Anyone there?");
    alert.add_button("Yes");
    EXPECT_EQ(alert.run_modal(), modal_response_abort);
    // Exactly one log entry, a warning that names the message text.
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].level, spdlog::level::warn);
    EXPECT_TRUE(log.contains("Anyone there?"));
}

}  // namespace
