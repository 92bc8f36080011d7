/*
 * Exercises the tray icon from the outside. Notifications are read back as captured log lines, and
 * the menu-bar item is read on the main queue through read_model. With a virtual X display, the
 * item and its menu are found, clicked and photographed as windows. Most tests run their body
 * inside Platform::run_app, keep results in outer variables and assert only after run_app returns.
 * Commands records what the command handler receives and on which thread, while VTLTrayTarget is
 * tested alone for its mapping of actions to codes. The stop tests require that stop, although it
 * only queues the removal, waits for a running command and lets none through after it returns.
 */
#include "platform/tray_icon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "os/app/menu.h"
#include "os/app/status_bar.h"
#include "os/dispatch/dispatch.h"
#include "platform/platform_mac.h"
#include "platform/vtl_tray_target.h"
#include "support/desktop.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;

// What the menu-bar item looks like to the program, read on the main thread.
struct ItemModel {
    // Counts every item in the status bar; the fields below come from the first item only and keep
    // their defaults when the bar is empty.
    size_t items_in_bar = 0;
    bool shown = false;
    std::string title;
    std::string tooltip;
    struct Entry {
        std::string title;
        std::string action;
        std::string key;
        bool separator;
        // Records only whether the entry's target is non-null, not which object it is.
        bool has_target;
    };
    std::vector<Entry> entries;
};

// Does every read inside one synchronous main-queue task and returns after it has run, so a read
// made after tray.stop sees the removal that stop queued before it.
ItemModel read_model() {
    ItemModel model;
    os::dispatch::sync(os::dispatch::main_queue(), [&] {
        auto items = os::app::StatusBar::system().items();
        model.items_in_bar = items.size();
        if (items.empty()) {
            return;
        }
        const auto& item = items.front();
        model.shown = item->shown();
        model.title = item->button().title();
        model.tooltip = item->button().tool_tip();
        // An item without a menu leaves entries empty instead of failing.
        if (item->menu() != nullptr) {
            for (const auto& entry : item->menu()->items()) {
                model.entries.push_back({entry->title(), entry->action(), entry->key_equivalent(),
                                         entry->is_separator(), entry->target() != nullptr});
            }
        }
    });
    return model;
}

// Records the commands the handler receives, and on which thread.
class Commands {
  public:
    // The returned handler captures this, so the Commands object must outlive any tray that can
    // still call it.
    TrayCommandHandler handler() {
        return [this](int32_t code) {
            std::lock_guard<std::mutex> lock(mutex_);
            codes_.push_back(code);
            // Starts true and can only fall: a single call off the main thread makes all_on_main
            // report false for good.
            all_on_main_ = all_on_main_ && os::dispatch::is_main_thread();
            received_.signal();
        };
    }
    // Waits up to ten seconds for a signal; received_ is signalled once per command the handler
    // takes.
    bool wait_for_one() { return received_.wait_for(10s); }
    std::vector<int32_t> codes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return codes_;
    }
    bool all_on_main() {
        std::lock_guard<std::mutex> lock(mutex_);
        return all_on_main_;
    }

  private:
    std::mutex mutex_;
    std::vector<int32_t> codes_;
    bool all_on_main_ = true;
    os::dispatch::Semaphore received_;
};

// One call must leave exactly one captured entry, so any extra line, such as a warning, fails the
// size check.
TEST(TrayIcon, NotificationIsOneInfoLineAndNothingElse) {
    test::LogCapture log;
    TrayIcon tray;
    tray.show_notification("A", "B");
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, spdlog::level::info);
    EXPECT_EQ(entries[0].message, "[notify] A: B");
}

// Sessions a relay starts and ends at will each bring a notification: a few a second are
// written, and the count of the rest before the next one written or when the tray goes.
TEST(TrayIcon, NotificationsAreRateLimitedAndTheRestCounted) {
    test::LogCapture log;
    {
        // The tray lives in its own scope so that its destruction, which writes the count of
        // left-out lines, comes before the final check.
        TrayIcon tray;
        for (int i = 0; i < 100; ++i) {
            tray.show_notification("A", "B");
        }
        // The calls take far less than a window, so they fall in at most two.
        EXPECT_GE(log.count("[notify] A: B"), LogRateLimiter::kDefaultBurst);
        EXPECT_LE(log.count("[notify] A: B"), 2 * LogRateLimiter::kDefaultBurst);
    }
    const auto messages = log.messages();
    const size_t written = log.count("[notify] A: B");
    ASSERT_FALSE(messages.empty());
    // Example: if the limiter let 7 lines through, the last message must read "Left out 93 similar
    // lines", and nothing may be logged after that summary.
    EXPECT_EQ(messages.back(), "Left out " + std::to_string(100 - written) + " similar lines");
}

TEST(TrayIcon, MenuHasFourEntriesInOrderAndOnlyQuitHasAKey) {
    // Without DISPLAY the item is still created and filled in, so its model can be read while
    // nothing is drawn; the not-shown line must be logged exactly once.
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    test::LogCapture log;
    ItemModel model;
    ItemModel after_stop;
    Platform::run_app([&] {
        TrayIcon tray;
        tray.start([](int32_t) {});
        model = read_model();
        tray.stop();
        // The synchronous read is queued behind the removal that stop queued, so it must find the
        // bar empty.
        after_stop = read_model();
        return 0;
    });
    EXPECT_EQ(model.items_in_bar, 1u);
    EXPECT_FALSE(model.shown);  // no display: the item exists but is not shown
    EXPECT_EQ(model.title, "VTL");
    ASSERT_EQ(model.entries.size(), 4u);
    struct Expected {
        const char* title;
        const char* action;
        const char* key;
        bool separator;
    };
    const Expected expected[] = {{"Open Dashboard", "openDashboard:", "", false},
                                 {"Open Log", "openLog:", "", false},
                                 {"", "", "", true},
                                 {"Quit Vantrel", "quit:", "q", false}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(model.entries[i].title, expected[i].title);
        EXPECT_EQ(model.entries[i].action, expected[i].action);
        EXPECT_EQ(model.entries[i].key, expected[i].key);
        EXPECT_EQ(model.entries[i].separator, expected[i].separator);
        // Every real entry needs a target to deliver its action; the separator has none.
        EXPECT_EQ(model.entries[i].has_target, !expected[i].separator);
    }
    EXPECT_EQ(after_stop.items_in_bar, 0u);
    EXPECT_EQ(log.count("status item is not shown"), 1u);
}

struct TargetCase {
    const char* action;
    std::optional<int32_t> code;
};

TEST(VTLTrayTarget, ActionsSendTheirCodesAndNothingWithoutAHandler) {
    // Each known action maps to one command code; unknown or empty actions must produce no call,
    // even once a handler is set.
    const TargetCase cases[] = {{"openDashboard:", TrayCommand::OpenDashboard},
                                {"openLog:", TrayCommand::OpenLog},
                                {"quit:", TrayCommand::Quit},
                                {"close:", std::nullopt},
                                {"", std::nullopt}};
    // A placeholder sender: only the action string selects the code.
    os::app::MenuItem sender("x", "", "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // A fresh target for each case, so a handler set in one case cannot answer for the next.
        VTLTrayTarget target;
        target.perform_action(c.action, sender);  // no handler: nothing happens
        std::vector<int32_t> got;
        // The handler is handed over as a shared pointer to a const function.
        target.set_cb(
            std::make_shared<const TrayCommandHandler>([&](int32_t code) { got.push_back(code); }));
        target.perform_action(c.action, sender);
        if (c.code) {
            EXPECT_EQ(got, std::vector<int32_t>{*c.code});
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
}

// The menu entry "Open Log" as the program holds it, read on the main thread.
std::shared_ptr<os::app::MenuItem> open_log_entry() {
    std::shared_ptr<os::app::MenuItem> entry;
    os::dispatch::sync(os::dispatch::main_queue(), [&] {
        auto items = os::app::StatusBar::system().items();
        if (!items.empty() && items.front()->menu() != nullptr) {
            // Index 1 is the Open Log entry, in the menu order asserted by the menu test above.
            entry = items.front()->menu()->items()[1];
        }
    });
    return entry;
}

// `stop` only queues the removal of the item, so a click can still be handled on the main
// thread after it has returned and the owner has begun to release what the handler reads.
TEST(TrayIconStop, NoCommandReachesTheHandlerAfterStopReturned) {
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    test::LogCapture log;
    std::atomic<bool> stopped{false};
    std::atomic<int> late_commands{0};
    Platform::run_app([&] {
        TrayIcon tray;
        // Counts only calls that arrive once stopped is set, which happens right after stop
        // returns.
        tray.start([&](int32_t) { late_commands += stopped ? 1 : 0; });
        auto entry = open_log_entry();
        if (entry == nullptr) {
            ADD_FAILURE() << "the item has no menu";
            return 1;
        }
        os::dispatch::Semaphore stop_returned;
        os::dispatch::Semaphore clicked;
        // The queued task holds the main thread until stop has returned, so the click runs after
        // stop but before the queued removal. The test can finish only if stop returns without
        // waiting on the main queue.
        os::dispatch::async(os::dispatch::main_queue(), [&] {
            stop_returned.wait();
            entry->perform();  // the click, handled before the queued removal
            clicked.signal();
        });
        tray.stop();
        stopped = true;
        stop_returned.signal();
        // A bounded wait, so a click that never runs fails here instead of hanging the test.
        EXPECT_TRUE(clicked.wait_for(5s));
        return 0;
    });
    EXPECT_EQ(late_commands.load(), 0);
}

// A command that is running when `stop` is called has ended when `stop` returns.
TEST(TrayIconStop, WaitsForTheCommandThatIsRunning) {
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    test::LogCapture log;
    std::atomic<bool> command_ended{false};
    bool ended_before_stop_returned = false;
    Platform::run_app([&] {
        os::dispatch::Semaphore entered;
        TrayIcon tray;
        // The handler runs on the main thread, signals that it has started, then sleeps 200 ms so
        // that stop is called while it is still running.
        tray.start([&](int32_t) {
            entered.signal();
            std::this_thread::sleep_for(200ms);
            command_ended = true;
        });
        auto entry = open_log_entry();
        if (entry == nullptr) {
            ADD_FAILURE() << "the item has no menu";
            return 1;
        }
        // The click is queued to the main thread; waiting for entered below makes sure stop begins
        // only after the command has started.
        os::dispatch::async(os::dispatch::main_queue(), [entry] { entry->perform(); });
        EXPECT_TRUE(entered.wait_for(5s));
        tray.stop();
        // Read right after stop returns: true only if stop waited out the 200 ms command.
        ended_before_stop_returned = command_ended;
        return 0;
    });
    EXPECT_TRUE(ended_before_stop_returned);
}

// Starts a virtual X server for each test and points DISPLAY at it for as long as the test lives.
class TrayOnDisplay : public testing::Test {
  protected:
    const std::string& display() const { return server_.display(); }

    // Declared before display_env_ so it is built first: display_env_'s initialiser reads
    // server_.display().
    test::Xvfb server_;
    test::ScopedEnv display_env_{"DISPLAY", server_.display()};
};

// The menu's rows as the person sees them, top to bottom.
std::vector<std::string> visible_menu_rows(const std::string& display) {
    // The menu is the viewable window named "menu"; without one the result is an empty list.
    auto windows = test::viewable_windows(display);
    auto menu = std::find_if(windows.begin(), windows.end(),
                             [](const auto& w) { return w.name == "menu"; });
    if (menu == windows.end()) {
        return {};
    }
    std::vector<test::WindowInfo> rows;
    for (const auto& w : windows) {
        // A row is any other window lying wholly within the menu's rectangle; a window crossing
        // its edge is left out.
        bool inside = w.id != menu->id && w.x >= menu->x && w.y >= menu->y &&
                      w.x + w.width <= menu->x + menu->width &&
                      w.y + w.height <= menu->y + menu->height;
        if (inside) {
            rows.push_back(w);
        }
    }
    // Sorting by top edge puts the names in reading order; the separator row has an empty name.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.y < b.y; });
    std::vector<std::string> names;
    for (const auto& row : rows) {
        names.push_back(row.name);
    }
    return names;
}

struct ChoiceCase {
    const char* name;
    const char* row;  // the row clicked, or nullptr to type the key
    const char* key;
    // The command code the handler must receive, exactly once.
    int32_t expected;
};

class TrayChoice : public TrayOnDisplay, public testing::WithParamInterface<ChoiceCase> {};

TEST_P(TrayChoice, ChoosingAnEntryCallsTheHandlerOnTheMainThread) {
    const ChoiceCase& c = GetParam();
    Commands commands;
    std::vector<std::string> rows;
    bool received = false;
    Platform::run_app([&] {
        TrayIcon tray;
        tray.start(commands.handler());
        // The item appears as a window named after its title. Clicking it opens the menu, and the
        // Quit row appearing is taken to mean the menu is open.
        auto item = test::wait_for_window(display(), "VTL");
        if (item) {
            test::click(display(), *item);
            if (test::wait_for_window(display(), "Quit Vantrel")) {
                rows = visible_menu_rows(display());
                if (c.row != nullptr) {
                    test::click(display(), *test::wait_for_window(display(), c.row));
                } else {
                    // Presses the key equivalent while the menu is open; only Quit has one.
                    test::press_key(display(), c.key);
                }
                // Waits up to ten seconds; a timeout leaves received false, and the test fails
                // after run_app returns.
                received = commands.wait_for_one();
            }
        }
        // Choosing an entry must close the menu, and stop must then remove the item's window.
        EXPECT_TRUE(test::wait_until_gone(display(), "menu"));
        tray.stop();
        EXPECT_TRUE(test::wait_until_gone(display(), "VTL"));
        return 0;
    });
    EXPECT_EQ(rows, (std::vector<std::string>{"Open Dashboard", "Open Log", "", "Quit Vantrel"}));
    ASSERT_TRUE(received);
    EXPECT_EQ(commands.codes(), std::vector<int32_t>{c.expected});
    // Every command the handler got must have arrived on the main thread.
    EXPECT_TRUE(commands.all_on_main());
}

// Three clicks, one per entry with a code, and one key press, each test named by its name field.
INSTANTIATE_TEST_SUITE_P(
    Entries, TrayChoice,
    testing::Values(ChoiceCase{"QuitVantrel", "Quit Vantrel", nullptr, TrayCommand::Quit},
                    ChoiceCase{"OpenDashboard", "Open Dashboard", nullptr,
                               TrayCommand::OpenDashboard},
                    ChoiceCase{"OpenLog", "Open Log", nullptr, TrayCommand::OpenLog},
                    ChoiceCase{"KeyQ", nullptr, "q", TrayCommand::Quit}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayOnDisplay, TooltipBeforeStartOrAfterStopChangesNothing) {
    constexpr const char* kConnected = "Vantrel \xe2\x80\x94 Connected to https://vantrel.example";
    ItemModel at_start;
    ItemModel connected;
    ItemModel after_stop;
    std::optional<test::WindowInfo> early_tip;
    std::optional<test::WindowInfo> shown_tip;
    bool item_gone = false;
    bool late_tip_absent = true;
    test::LogCapture log;
    Platform::run_app([&] {
        TrayIcon tray;
        tray.set_tooltip("early");  // runs before the start task
        tray.start([](int32_t) {});
        // Read after start: the tooltip set before start must not have carried over, so it is
        // empty.
        at_start = read_model();
        auto item = test::wait_for_window(display(), "VTL");
        if (!item) {
            return 1;
        }
        test::move_pointer_to(display(), *item);
        // The early tooltip is expected not to appear, so a short 300 ms wait bounds the time
        // spent proving that.
        early_tip = test::wait_for_window(display(), "early", 300ms);

        tray.set_tooltip(kConnected);
        connected = read_model();
        // Moving the pointer away and back makes the tooltip show afresh with its new text.
        test::move_pointer_to(display(), test::WindowInfo{0, "", 0, 500, 1, 1});
        test::move_pointer_to(display(), *item);
        shown_tip = test::wait_for_window(display(), kConnected);

        tray.stop();
        tray.set_tooltip("late");  // runs after the stop task
        after_stop = read_model();
        item_gone = test::wait_until_gone(display(), "VTL");
        late_tip_absent = !test::wait_for_window(display(), "late", 300ms);
        return 0;
    });
    EXPECT_EQ(at_start.tooltip, "");
    EXPECT_FALSE(early_tip);
    EXPECT_EQ(connected.tooltip, kConnected);
    EXPECT_TRUE(shown_tip);
    EXPECT_EQ(after_stop.items_in_bar, 0u);
    EXPECT_TRUE(item_gone);
    EXPECT_TRUE(late_tip_absent);
    // None of the ignored set_tooltip calls may log anything.
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(TrayOnDisplay, ScreenshotShowsTheItemWithItsTitle) {
    std::optional<test::Image> before;
    std::optional<test::Image> after;
    std::optional<test::WindowInfo> item;
    // Counts the pixels inside the item's rectangle for which predicate holds; item must be set
    // before this is called.
    auto count = [&](const test::Image& image, auto predicate) {
        int n = 0;
        for (int y = item->y; y < item->y + item->height; ++y) {
            for (int x = item->x; x < item->x + item->width; ++x) {
                n += predicate(image.at(x, y)) ? 1 : 0;
            }
        }
        return n;
    };
    // The item's background is exactly this grey; ink is any near-white pixel and is taken as the
    // title's text.
    auto face = [](test::Image::Pixel p) { return p.r == 40 && p.g == 40 && p.b == 40; };
    auto ink = [](test::Image::Pixel p) { return p.r > 180 && p.g > 180 && p.b > 180; };
    auto shows_item = [&](const test::Image& image) {
        // Example: a 40 by 22 item (880 pixels) counts as drawn once more than 440 of its pixels
        // are the grey and more than 15 are near-white.
        return count(image, face) > item->width * item->height / 2 && count(image, ink) > 15;
    };
    Platform::run_app([&] {
        before = test::screenshot(display());
        TrayIcon tray;
        tray.start([](int32_t) {});
        item = test::wait_for_window(display(), "VTL");
        if (item) {
            // screenshot_until is given shows_item as the condition to wait for.
            after = test::screenshot_until(display(), shows_item);
        }
        tray.stop();
        return 0;
    });
    ASSERT_TRUE(before && after && item);
    // At the top right-hand corner, where a menu bar keeps its items.
    EXPECT_EQ(item->y, 0);
    EXPECT_EQ(item->x + item->width, after->width);
    int area = item->width * item->height;
    EXPECT_GT(count(*after, face), area / 2);
    EXPECT_GT(count(*after, ink), 15);  // the title's strokes
    // Before start, the same rectangle must hold the item's grey in under a tenth of its pixels.
    EXPECT_LT(count(*before, face), area / 10);
}

}  // namespace
