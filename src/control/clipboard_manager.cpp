#include "control/clipboard_manager.h"

#include <chrono>

#include "os/pasteboard/pasteboard.h"
#include "os/text/encoding.h"

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(300);

os::pasteboard::Pasteboard& pasteboard() {
    return os::pasteboard::Pasteboard::general();
}

}  // namespace

ClipboardManager::~ClipboardManager() {
    stop_monitor();
}

std::string ClipboardManager::get_text() {
    return read_text({});
}

std::string ClipboardManager::read_text(std::stop_token stop) {
    return pasteboard()
        .string_for_type(os::pasteboard::Type::String, std::move(stop))
        .value_or(std::string());
}

bool ClipboardManager::set_text(const std::string& text) {
    pasteboard().clear_contents();
    std::string content = os::text::string_with_utf8(text).value_or(std::string());
    return pasteboard().set_string(content, os::pasteboard::Type::String);
}

void ClipboardManager::start_monitor(ClipboardChangeHandler handler) {
    on_change_ = std::move(handler);
    running_ = true;
    stopping_ = std::stop_source();
    start_count_ = pasteboard().change_count();
    last_text_ = get_text();
    worker_ = std::thread([this, stop = stopping_.get_token()] { monitor_thread(stop); });
}

void ClipboardManager::stop_monitor() {
    {
        std::lock_guard lock(wake_mutex_);
        running_ = false;
    }
    stopping_.request_stop();  // ends a read that waits for the clipboard's owner
    wake_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void ClipboardManager::monitor_thread(const std::stop_token& stop) {
    int64_t last_count = start_count_;
    do {
        int64_t count = pasteboard().change_count();
        if (count == last_count) {
            continue;
        }
        last_count = count;
        std::string text = read_text(stop);
        if (!text.empty() && text != last_text_) {
            last_text_ = text;
            if (on_change_) {
                on_change_(text);
            }
        }
    } while (pause());
}

bool ClipboardManager::pause() {
    std::unique_lock lock(wake_mutex_);
    wake_.wait_for(lock, kPollInterval, [this] { return !running_.load(); });
    return running_.load();
}
