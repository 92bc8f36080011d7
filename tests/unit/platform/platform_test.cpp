#include "platform/platform_mac.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "os/app/application.h"
#include "os/dispatch/dispatch.h"
#include "platform/tray_icon.h"
#include "support/desktop.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool loop_running() {
    return os::app::Application::shared().running();
}

// Waits on the agent thread until the application loop has ended. Should the loop miss its
// stop, an event is posted so that a loop that was stopped but not woken still returns and the
// test fails instead of hanging.
bool wait_for_loop_end(std::chrono::milliseconds limit = 5s) {
    auto deadline = Clock::now() + limit;
    while (loop_running()) {
        if (Clock::now() >= deadline) {
            os::app::Application::shared().post_application_defined_event();
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs on the agent thread: true once a task handed to the main queue has run, which happens
// only inside the application loop; false when that did not happen within the limit.
bool wait_for_loop_start(std::chrono::milliseconds limit = 5s) {
    auto served = std::make_shared<std::promise<void>>();
    std::future<void> done = served->get_future();
    os::dispatch::async(os::dispatch::main_queue(), [served] { served->set_value(); });
    return done.wait_for(limit) == std::future_status::ready;
}

// Runs on the agent thread: true once a one-shot timer of the loop, scheduled now, has fired
// after `interval`; the loop was still running then and had fired its earlier timers that were
// due.
bool wait_for_timer(std::chrono::milliseconds interval, std::chrono::milliseconds limit = 5s) {
    auto fired = std::make_shared<std::promise<void>>();
    std::future<void> done = fired->get_future();
    os::dispatch::async(os::dispatch::main_queue(), [fired, interval] {
        os::app::Application::shared().schedule_timer(
            interval, false, [fired](os::app::Timer&) { fired->set_value(); });
    });
    return done.wait_for(interval + limit) == std::future_status::ready;
}

TEST(RunApp, AgentThatReturnsAtOnceEndsTheLoopAtTheFirstTimerFiring) {
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    auto start = Clock::now();
    int32_t result = Platform::run_app([] { return 1; });
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(result, 1);
    EXPECT_GE(elapsed, 100ms);  // the timer's first firing, not earlier
    EXPECT_LT(elapsed, 3s);
    EXPECT_EQ(os::app::Application::shared().activation_policy(),
              os::app::ActivationPolicy::accessory);
}

pthread_t g_main_thread;

void on_usr1(int) {
    Platform::request_stop();
}

struct StopCase {
    const char* name;
    std::function<void()> request;
};

class RunAppStop : public testing::TestWithParam<StopCase> {};

// The agent goes on after the request (its run flag was not cleared): the loop ends anyway, no
// X event arriving, and run_app waits for the agent before returning its result.
TEST_P(RunAppStop, EndsTheLoopWhileTheAgentRunsAndJoinsIt) {
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    g_main_thread = pthread_self();
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = on_usr1;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous);

    Clock::duration stop_latency{};
    bool loop_started = false;
    bool loop_ended = false;
    std::atomic<bool> run_app_returned{false};
    bool returned_before_the_agent = false;
    int32_t result = Platform::run_app([&] {
        loop_started = wait_for_loop_start();
        auto requested = Clock::now();
        GetParam().request();
        loop_ended = wait_for_loop_end();
        stop_latency = Clock::now() - requested;
        // The agent's own shutdown takes a while; run_app must not return meanwhile.
        auto shutdown_end = Clock::now() + 200ms;
        while (Clock::now() < shutdown_end && !run_app_returned) {
            std::this_thread::sleep_for(1ms);
        }
        returned_before_the_agent = run_app_returned;
        return 7;
    });
    run_app_returned = true;
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(result, 7);
    ASSERT_TRUE(loop_started) << "the main queue was not served within 5 s";
    EXPECT_TRUE(loop_ended) << "the loop did not end within 5 s of the request";
    EXPECT_LT(stop_latency, 3s);
    EXPECT_FALSE(returned_before_the_agent);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RunAppStop,
    testing::Values(StopCase{"FromAnotherThread", [] { Platform::request_stop(); }},
                    StopCase{"SeveralTimes",
                             [] {
                                 for (int i = 0; i < 5; ++i) {
                                     Platform::request_stop();
                                 }
                             }},
                    StopCase{"FromASignalHandler", [] { pthread_kill(g_main_thread, SIGUSR1); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunApp, RequestBeforeRunAppIsForgotten) {
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    Platform::request_stop();
    bool timer_fired = false;
    bool still_running = false;
    int32_t result = Platform::run_app([&] {
        // The stop is looked for every 100 ms; three intervals give it several chances.
        timer_fired = wait_for_timer(300ms);
        still_running = loop_running();
        return 3;
    });
    EXPECT_TRUE(timer_fired) << "a 300 ms timer of the loop did not fire within 5 s more";
    EXPECT_TRUE(still_running);
    EXPECT_EQ(result, 3);
    EXPECT_FALSE(loop_running());
}

TEST(RunApp, ExceptionInTheAgentEndsWithCodeOne) {
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    test::LogCapture log;
    int32_t result = Platform::run_app([]() -> int32_t { throw std::runtime_error("boom"); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(log.count("boom"), 1u);
}

// An exception from a main-queue task stays in that task: the loop goes on serving, and
// run_app joins the agent and returns its result.
TEST(RunApp, ExceptionInAMainQueueTaskIsLoggedAndTheLoopGoesOn) {
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    test::LogCapture log;
    bool later_task_ran = false;
    int32_t result = Platform::run_app([&] {
        os::dispatch::async(os::dispatch::main_queue(),
                            [] { throw std::runtime_error("task broke"); });
        os::dispatch::sync(os::dispatch::main_queue(), [&] { later_task_ran = true; });
        return 5;
    });
    EXPECT_EQ(result, 5);
    EXPECT_TRUE(later_task_ran);
    EXPECT_EQ(log.count("task broke"), 1u);
}

// Without a display the loop still serves the main queue, and nobody is there to approve.
TEST(RunApp, WithoutDisplayTheLoopServesTheMainQueueAndConfirmDeclines) {
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    test::LogCapture log;
    bool ran_on_main = false;
    bool allowed = true;
    int32_t result = Platform::run_app([&] {
        os::dispatch::sync(os::dispatch::main_queue(),
                           [&] { ran_on_main = os::dispatch::is_main_thread(); });
        allowed = Platform::confirm("Session request", "Allow viewer?");
        return 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(ran_on_main);
    EXPECT_FALSE(allowed);
    EXPECT_FALSE(Platform::confirm("Session request", "Allow viewer?"));  // on the main thread
    size_t warnings = 0;
    for (const auto& entry : log.entries()) {
        warnings += entry.level == spdlog::level::warn ? 1 : 0;
    }
    EXPECT_EQ(warnings, 2u);  // one per dialog
}

// A private X server for each test, as the display of the process.
class DesktopTest : public testing::Test {
  protected:
    test::Xvfb server_;
    test::ScopedEnv display_{"DISPLAY", server_.display()};
};

enum class Answer { press_return, press_escape, click_allow, click_deny };

struct ConfirmCase {
    const char* name;
    Answer answer;
    bool on_main_thread;  // else from another thread, as the relay's
    bool expected;
};

class Confirm : public DesktopTest, public testing::WithParamInterface<ConfirmCase> {};

constexpr const char* kTitle = "Session request";

void answer_dialog(const std::string& display, Answer answer, const std::string& title = kTitle) {
    auto dialog = test::wait_for_window(display, title);
    ASSERT_TRUE(dialog);
    switch (answer) {
        case Answer::press_return:
        case Answer::press_escape:
            ASSERT_TRUE(test::wait_for_focus(display, dialog->id));
            test::press_key(display, answer == Answer::press_return ? "Return" : "Escape");
            break;
        case Answer::click_allow:
        case Answer::click_deny: {
            auto button =
                test::wait_for_window(display, answer == Answer::click_allow ? "Allow" : "Deny");
            ASSERT_TRUE(button);
            test::click(display, *button);
            break;
        }
    }
}

TEST_P(Confirm, PersonAnswersTheDialog) {
    const ConfirmCase& c = GetParam();
    std::thread person([&] { answer_dialog(server_.display(), c.answer); });
    bool allowed = !c.expected;
    if (c.on_main_thread) {
        allowed = Platform::confirm(kTitle, "A viewer asks to see and control this computer.");
    } else {
        Platform::run_app([&] {
            allowed = Platform::confirm(kTitle, "A viewer asks to see and control this computer.");
            return 0;
        });
    }
    person.join();
    EXPECT_EQ(allowed, c.expected);
    EXPECT_TRUE(test::wait_until_gone(server_.display(), kTitle));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Confirm,
    testing::Values(ConfirmCase{"ReturnAllows", Answer::press_return, false, true},
                    ConfirmCase{"ClickOnAllowAllows", Answer::click_allow, false, true},
                    ConfirmCase{"EscapeDenies", Answer::press_escape, false, false},
                    ConfirmCase{"ClickOnDenyDenies", Answer::click_deny, false, false},
                    ConfirmCase{"OnTheMainThreadReturnAllows", Answer::press_return, true, true},
                    ConfirmCase{"OnTheMainThreadClickOnDenyDenies", Answer::click_deny, true,
                                false}),
    [](const auto& info) { return std::string(info.param.name); });

std::string dialog_title(size_t i) {
    return "Session request " + std::to_string(i + 1);
}

size_t x_errors(const test::LogCapture& log) {
    return log.count("X protocol error");
}

// Dialog after dialog on the interface's one connection: each is shown, answered and gone, and
// the server reports no error for any of them.
TEST_F(DesktopTest, SixDialogsInARowAreAnsweredWithoutAnXError) {
    test::LogCapture log;
    const Answer answers[] = {Answer::press_return, Answer::click_deny,   Answer::press_escape,
                              Answer::click_allow,  Answer::press_return, Answer::click_deny};
    std::vector<bool> results;
    Platform::run_app([&] {
        std::thread person([&] {
            for (size_t i = 0; i < std::size(answers); ++i) {
                answer_dialog(server_.display(), answers[i], dialog_title(i));
                EXPECT_TRUE(test::wait_until_gone(server_.display(), dialog_title(i)));
            }
        });
        for (size_t i = 0; i < std::size(answers); ++i) {
            results.push_back(Platform::confirm(dialog_title(i), "A viewer asks again."));
        }
        person.join();
        return 0;
    });
    EXPECT_EQ(results, (std::vector<bool>{true, false, false, true, true, false}));
    EXPECT_EQ(x_errors(log), 0u) << testing::PrintToString(log.messages());
}

// The open menu holds the pointer and the keyboard; the dialog that comes while it is open
// closes it, so the person can answer.
TEST_F(DesktopTest, DialogWhileTheMenuIsOpenClosesTheMenuAndCanBeAnswered) {
    test::LogCapture log;
    bool menu_opened = false;
    bool menu_closed = false;
    bool answered = false;
    std::atomic<bool> allowed{false};
    Platform::run_app([&] {
        TrayIcon tray;
        tray.start([](int32_t) {});
        auto item = test::wait_for_window(server_.display(), "VTL");
        if (item) {
            test::click(server_.display(), *item);
            menu_opened = test::wait_for_window(server_.display(), "menu").has_value();
        }
        os::dispatch::Semaphore done;
        std::thread relay([&] {
            allowed = Platform::confirm(kTitle, "Asked while the menu is open");
            done.signal();
        });
        if (test::wait_for_window(server_.display(), kTitle)) {
            menu_closed = test::wait_until_gone(server_.display(), "menu");
            answer_dialog(server_.display(), Answer::press_return);
        }
        answered = done.wait_for(10s);
        if (!answered) {
            Platform::request_stop();  // closes the dialog, frees the relay thread
        }
        relay.join();
        tray.stop();
        return 0;
    });
    EXPECT_TRUE(menu_opened);
    EXPECT_TRUE(menu_closed);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(allowed);
    EXPECT_EQ(x_errors(log), 0u) << testing::PrintToString(log.messages());
}

TEST_F(DesktopTest, ConfirmAfterTheLoopEndedDeclinesPromptly) {
    bool allowed = true;
    Clock::duration took{};
    Platform::run_app([&] {
        Platform::request_stop();
        EXPECT_TRUE(wait_for_loop_end());
        auto start = Clock::now();
        allowed = Platform::confirm(kTitle, "Too late");
        took = Clock::now() - start;
        return 0;
    });
    EXPECT_FALSE(allowed);
    EXPECT_LT(took, 2s);
    for (const auto& window : test::viewable_windows(server_.display())) {
        EXPECT_NE(window.name, kTitle);
    }
}

TEST_F(DesktopTest, LoopEndingWhileTheDialogIsOpenClosesItAndDeclines) {
    std::atomic<bool> allowed{true};
    bool appeared = false;
    bool answered_by_stop = false;
    int32_t result = Platform::run_app([&] {
        os::dispatch::Semaphore answered;
        std::thread relay([&] {
            allowed = Platform::confirm(kTitle, "Nobody will answer");
            answered.signal();
        });
        appeared = test::wait_for_window(server_.display(), kTitle).has_value();
        Platform::request_stop();
        answered_by_stop = answered.wait_for(5s);
        if (!answered_by_stop) {
            test::press_key(server_.display(), "Escape");  // free the thread, fail the test
        }
        relay.join();
        return 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(appeared);
    EXPECT_TRUE(answered_by_stop);
    EXPECT_FALSE(allowed);
    EXPECT_TRUE(test::wait_until_gone(server_.display(), kTitle));
}

// A request whose asker has gone (the relay connection it came through, say) is declined
// without anybody answering, and its dialog closes; one gone before it is asked shows none.
TEST_F(DesktopTest, AskerGoingWhileTheDialogIsOpenClosesItAndDeclines) {
    std::atomic<bool> asked{true};
    std::atomic<bool> allowed{true};
    bool appeared = false;
    bool declined_unasked = true;
    bool answered_by_leaving = false;
    Platform::run_app([&] {
        declined_unasked = !Platform::confirm(kTitle, "Gone already", [] { return false; });
        os::dispatch::Semaphore answered;
        std::thread relay([&] {
            allowed = Platform::confirm(kTitle, "The asker leaves", [&] { return asked.load(); });
            answered.signal();
        });
        appeared = test::wait_for_window(server_.display(), kTitle).has_value();
        asked = false;
        answered_by_leaving = answered.wait_for(5s);
        if (!answered_by_leaving) {
            test::press_key(server_.display(), "Escape");  // free the thread, fail the test
        }
        relay.join();
        return 0;
    });
    EXPECT_TRUE(declined_unasked);
    EXPECT_TRUE(appeared);
    EXPECT_TRUE(answered_by_leaving) << "the dialog waited on after its asker had gone";
    EXPECT_FALSE(allowed);
    EXPECT_TRUE(test::wait_until_gone(server_.display(), kTitle));
}

TEST(PlatformServices, OsDescriptionIsTheDebianRelease) {
    std::string release = test::read_file("/etc/debian_version");
    ASSERT_FALSE(release.empty());
    release = release.substr(0, release.find('\n'));
    EXPECT_EQ(Platform::os_description(), "Debian " + release);
}

TEST(PlatformServices, AutostartHooksHaveNoEffect) {
    test::LogCapture log;
    EXPECT_FALSE(Platform::enable_autostart("/usr/bin/true"));
    EXPECT_FALSE(Platform::disable_autostart());
    Platform::hide_console();
    Platform::relaunch_detached("/usr/bin/true");
    EXPECT_TRUE(log.entries().empty());
}

}  // namespace
