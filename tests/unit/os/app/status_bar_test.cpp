/*
 * Tests status items and their menus on a virtual X server. The fixture builds an item whose
 * entries report to a RecordingTarget. The application loop runs on the main thread while a second
 * thread acts as the user; when that thread's function finishes, it queues a stop on the main
 * queue, which ends the loop. State the main thread owns, such as recorded actions or an item's
 * shown flag, is read from the acting thread only through os::dispatch::sync on the main queue.
 * The tests cover key equivalents, ways of closing a menu, throwing actions, separators, placement
 * along the top right, and losing the display.
 */
#include "os/app/status_bar.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "os/app/application.h"
#include "os/dispatch/dispatch.h"
#include "support/desktop.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using os::app::Application;
using os::app::Menu;
using os::app::MenuItem;
using os::app::StatusBar;
using os::app::StatusItem;

class RecordingTarget : public os::app::MenuTarget {
  public:
    void perform_action(std::string_view action, MenuItem&) override {
        actions.emplace_back(action);
    }
    std::vector<std::string> actions;  // main thread only
};

class StatusBarTest : public testing::Test {
  protected:
    // An item "Item" with the entries "Open" (action "open:") and, after a separator, "Quit"
    // (action "quit:", key "q").
    std::shared_ptr<StatusItem> make_item(const std::string& title = "Item") {
        // Variable length, so the rename test can expect the width to follow the title.
        auto item =
            StatusBar::system().status_item_with_length(os::app::variable_status_item_length);
        item->button().set_title(title);
        auto menu = std::make_shared<Menu>();
        auto open = std::make_shared<MenuItem>("Open", "open:", "");
        auto quit = std::make_shared<MenuItem>("Quit", "quit:", "q");
        // Both entries share the fixture's target, so either choice is recorded in the same list.
        open->set_target(target_);
        quit->set_target(target_);
        menu->add_item(open);
        menu->add_item(MenuItem::separator_item());
        menu->add_item(quit);
        item->set_menu(menu);
        return item;
    }

    // Runs the application loop on this (main) thread while `person` acts on another; the
    // loop ends when the person is done.
    void run_with(const std::function<void(const std::string&)>& person) {
        std::thread acting([&] {
            person(server_.display());
            // The stop runs as a main-queue task on the loop's own thread. The posted event then
            // wakes run() to return, which a stop from a task does not do on its own.
            os::dispatch::async(os::dispatch::main_queue(), [] {
                Application::shared().stop();
                Application::shared().post_application_defined_event();
            });
        });
        Application::shared().run();
        acting.join();
    }

    // The actions performed so far, read on the main thread.
    std::vector<std::string> actions() {
        std::vector<std::string> out;
        // Copies the list inside a main-thread task, so the acting thread never reads it while the
        // loop may be appending.
        os::dispatch::sync(os::dispatch::main_queue(), [&] { out = target_->actions; });
        return out;
    }

    // Clicks the item's window, then waits for a window named "menu", so callers act only on an
    // open menu.
    void open_menu(const std::string& display, const std::string& title = "Item") {
        auto item = test::wait_for_window(display, title);
        ASSERT_TRUE(item);
        test::click(display, *item);
        ASSERT_TRUE(test::wait_for_window(display, "menu"));
    }

    test::Xvfb server_;
    test::ScopedEnv display_{"DISPLAY", server_.display()};
    std::shared_ptr<RecordingTarget> target_ = std::make_shared<RecordingTarget>();
};

TEST_F(StatusBarTest, KeyEquivalentChoosesOnlyWhileTheMenuIsOpen) {
    auto item = make_item();
    std::vector<std::string> closed, other_key, chosen;
    bool closed_after = false;
    run_with([&](const std::string& d) {
        auto window = test::wait_for_window(d, "Item");
        ASSERT_TRUE(window);
        test::move_pointer_to(d, *window);
        // Pressed while the menu is closed, so it must not choose Quit.
        test::press_key(d, "q");
        closed = actions();
        open_menu(d);
        // x is no key equivalent: the menu stays open and nothing is recorded.
        test::press_key(d, "x");
        other_key = actions();
        // With the menu open, q chooses Quit and closes it.
        test::press_key(d, "q");
        closed_after = test::wait_until_gone(d, "menu");
        chosen = actions();
    });
    EXPECT_TRUE(closed.empty());
    EXPECT_TRUE(other_key.empty());
    EXPECT_TRUE(closed_after);
    EXPECT_EQ(chosen, std::vector<std::string>{"quit:"});
}

struct CloseCase {
    const char* name;
    std::function<void(const std::string&)> act;
};

class MenuCloses : public StatusBarTest, public testing::WithParamInterface<CloseCase> {};

TEST_P(MenuCloses, WithoutChoosingAnything) {
    auto item = make_item();
    bool closed = false;
    run_with([&](const std::string& d) {
        open_menu(d);
        GetParam().act(d);
        closed = test::wait_until_gone(d, "menu");
    });
    EXPECT_TRUE(closed);
    // Read without sync because run_with has joined the acting thread and the loop has stopped.
    EXPECT_TRUE(target_->actions.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, MenuCloses,
    testing::Values(CloseCase{"Escape", [](auto& d) { test::press_key(d, "Escape"); }},
                    CloseCase{"ClickElsewhere",
                              [](auto& d) {
                                  // A 1 x 1 spot at (10, 600), clicked as a point away from the
                                  // item at the top right.
                                  test::click(d, test::WindowInfo{0, "", 10, 600, 1, 1});
                              }},
                    CloseCase{"ClickOnTheItemAgain",
                              [](auto& d) { test::click(d, *test::wait_for_window(d, "Item")); }}),
    [](const auto& info) { return std::string(info.param.name); });

class ThrowingTarget : public os::app::MenuTarget {
  public:
    void perform_action(std::string_view, MenuItem&) override {
        ++calls;
        throw std::runtime_error("action broke");
    }
    int calls = 0;  // main thread only
};

// An exception from a menu action is logged; the loop and the menu go on working.
TEST_F(StatusBarTest, ExceptionInAMenuActionIsLoggedAndTheLoopGoesOn) {
    test::LogCapture log;
    auto item = make_item();
    auto throwing = std::make_shared<ThrowingTarget>();
    // Every entry, the separator included, is pointed at the throwing target in place of the
    // recording one.
    for (const auto& entry : item->menu()->items()) {
        entry->set_target(throwing);
    }
    int calls = 0;
    run_with([&](const std::string& d) {
        // Two rounds show that the menu still opens and acts after the first exception.
        for (int i = 0; i < 2; ++i) {
            open_menu(d);
            test::press_key(d, "q");
            ASSERT_TRUE(test::wait_until_gone(d, "menu"));
        }
        // The count is read on the main thread, where the target updates it.
        os::dispatch::sync(os::dispatch::main_queue(), [&] { calls = throwing->calls; });
    });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(log.count("action broke"), 2u);
}

TEST_F(StatusBarTest, SeparatorIsNotAChoice) {
    auto item = make_item();
    std::vector<std::string> seen;
    bool still_open = false;
    run_with([&](const std::string& d) {
        open_menu(d);
        auto windows = test::viewable_windows(d);
        auto open = test::wait_for_window(d, "Open");
        auto quit = test::wait_for_window(d, "Quit");
        ASSERT_TRUE(open && quit);
        // the row between the two
        test::click(d, test::WindowInfo{0, "", open->x + 20, open->y + open->height, 1,
                                        quit->y - open->y - open->height});
        // Gives a wrongly chosen action, or a menu that is closing, time to happen before the
        // check.
        std::this_thread::sleep_for(200ms);
        // A zero timeout checks for the menu window without waiting.
        still_open = test::wait_for_window(d, "menu", 0ms).has_value();
        seen = actions();
        test::press_key(d, "Escape");
    });
    EXPECT_TRUE(still_open);
    EXPECT_TRUE(seen.empty());
}

TEST_F(StatusBarTest, ItemsLineUpLeftwardsFromTheTopRightCorner) {
    auto first = make_item("First");
    auto second = make_item("Second one");
    std::optional<test::WindowInfo> a, b, renamed;
    run_with([&](const std::string& d) {
        a = test::wait_for_window(d, "First");
        b = test::wait_for_window(d, "Second one");
        os::dispatch::sync(os::dispatch::main_queue(),
                           [&] { first->button().set_title("First, longer now"); });
        renamed = test::wait_for_window(d, "First, longer now");
    });
    ASSERT_TRUE(a && b && renamed);
    EXPECT_EQ(a->y, 0);
    // The first item ends at the screen's right edge, x = 1920, and the second sits wholly to its
    // left.
    EXPECT_EQ(a->x + a->width, 1920);
    EXPECT_LT(b->x + b->width, a->x);
    EXPECT_GT(renamed->width, a->width);
    // With the longer title it grows leftwards and keeps its right edge.
    EXPECT_EQ(renamed->x + renamed->width, 1920);
}

TEST_F(StatusBarTest, LostDisplayIsReportedOnceAndTheLoopGoesOn) {
    test::LogCapture log;
    auto item = make_item();
    bool shown_before = false;
    // Starts true so the polling loop runs at least once.
    bool shown_after = true;
    int ticks_after = 0;
    run_with([&](const std::string& d) {
        ASSERT_TRUE(test::wait_for_window(d, "Item"));
        os::dispatch::sync(os::dispatch::main_queue(), [&] { shown_before = item->shown(); });
        server_.kill();
        // the loop keeps serving the main queue
        for (int i = 0; i < 50 && shown_after; ++i) {
            os::dispatch::sync(os::dispatch::main_queue(), [&] {
                shown_after = item->shown();
                ++ticks_after;
            });
            std::this_thread::sleep_for(20ms);
        }
        // Changing a title with no display must not report the loss again; the log check expects
        // exactly one "was lost".
        os::dispatch::sync(os::dispatch::main_queue(), [&] { item->button().set_title("x"); });
    });
    EXPECT_TRUE(shown_before);
    EXPECT_FALSE(shown_after);
    EXPECT_GT(ticks_after, 0);
    EXPECT_EQ(log.count("was lost"), 1u);
}

}  // namespace
