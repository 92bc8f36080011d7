/*
 * Builds and removes the menu-bar item through tasks queued on the main queue, so start, stop and
 * set_tooltip only record state and queue work. The globals hold the one status item and its
 * action target. Each start makes a fresh gate and closes the previous one. The menu reaches the
 * handler only through that gate, so closing it cuts off clicks before the queued removal has run.
 */
#include "platform/tray_icon.h"

#include <spdlog/spdlog.h>

#include <memory>

#include "os/app/menu.h"
#include "os/app/status_bar.h"
#include "os/dispatch/dispatch.h"
#include "platform/tray_command_gate.h"
#include "platform/vtl_tray_target.h"

namespace {

// Touched only on the main thread, by main-queue tasks and menu actions.
std::shared_ptr<os::app::StatusItem> g_status_item;
std::shared_ptr<VTLTrayTarget> g_target;

// Reads g_target, so it is only called once start_task has set it; every item's actions go to that
// one target.
std::shared_ptr<os::app::MenuItem> make_item(const char* title, const char* action,
                                             const char* key) {
    auto item = std::make_shared<os::app::MenuItem>(title, action, key);
    item->set_target(g_target);
    return item;
}

// Takes the gated handler copy and gives it to the new target, which keeps it alive for as long as
// the menu can send actions.
void start_task(std::shared_ptr<const TrayCommandHandler> handler) {
    g_target = std::make_shared<VTLTrayTarget>();
    g_target->set_cb(std::move(handler));

    g_status_item =
        os::app::StatusBar::system().status_item_with_length(os::app::variable_status_item_length);
    g_status_item->button().set_title("VTL");

    auto menu = std::make_shared<os::app::Menu>();
    menu->add_item(make_item("Open Dashboard", "openDashboard:", ""));
    menu->add_item(make_item("Open Log", "openLog:", ""));
    menu->add_item(os::app::MenuItem::separator_item());
    menu->add_item(make_item("Quit Vantrel", "quit:", "q"));
    g_status_item->set_menu(std::move(menu));
}

// Touches the status bar only when an item exists; in every case this file's reference to the
// target, and through it the handler copy, is dropped.
void stop_task() {
    if (g_status_item != nullptr) {
        os::app::StatusBar::system().remove_status_item(g_status_item);
        g_status_item.reset();
    }
    g_target.reset();
}

}  // namespace

TrayIcon::~TrayIcon() {
    if (gate_ != nullptr) {
        gate_->close();
    }
    notification_lines_.report_left_out({}, spdlog::level::info);
}

bool TrayIcon::start(TrayCommandHandler handler) {
    callback_ = std::move(handler);
    running_ = true;
    if (gate_ != nullptr) {
        gate_->close();
    }
    gate_ = std::make_shared<TrayCommandGate>(callback_);
    // The menu's copy of the handler goes through the gate: the removal of the item is only
    // queued by `stop`, and a click handled before it must not reach what the handler reads.
    auto copy = std::make_shared<const TrayCommandHandler>(
        [gate = gate_](int32_t command) { gate->pass(command); });
    os::dispatch::async(os::dispatch::main_queue(),
                        [copy = std::move(copy)]() mutable { start_task(std::move(copy)); });
    return true;
}

void TrayIcon::stop() {
    running_ = false;
    if (gate_ != nullptr) {
        gate_->close();
    }
    os::dispatch::async(os::dispatch::main_queue(), [] { stop_task(); });
}

void TrayIcon::set_tooltip(const std::string& text) {
    // The text is copied into the task, which may run after the caller's string is gone.
    os::dispatch::async(os::dispatch::main_queue(), [text] {
        if (g_status_item != nullptr) {
            g_status_item->button().set_tool_tip(text);
        }
    });
}

void TrayIcon::show_notification(const std::string& title, const std::string& message) {
    std::lock_guard lock(notification_mutex_);
    notification_lines_.write(spdlog::level::info, "[notify] {}: {}", title, message);
}
