#include "control/clipboard_manager.h"

#include <chrono>
#include <optional>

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

bool ClipboardManager::is_text(const std::string& text) {
    return os::text::string_with_utf8(text).has_value();
}

// Checked before the pasteboard is cleared, so that bytes that are no text leave the host's
// clipboard as it was.
bool ClipboardManager::set_text(const std::string& text) {
    std::optional<std::string> content = os::text::string_with_utf8(text);
    if (!content) {
        return false;
    }
    pasteboard().clear_contents();
    return pasteboard().set_string(*content, os::pasteboard::Type::String);
}

// The senders are noted before the write, so that the monitor cannot see the text before it
// knows whose it is.
bool ClipboardManager::set_text_from(const std::string& session_id, const std::string& text) {
    std::optional<std::string> content = os::text::string_with_utf8(text);
    if (!content) {
        return false;
    }
    {
        std::lock_guard lock(senders_mutex_);
        if (*content != sent_text_) {
            sent_text_ = *content;
            senders_.clear();
        }
        senders_.insert(session_id);
        ++viewer_writes_;
    }
    return set_text(*content);
}

uint64_t ClipboardManager::viewer_writes() {
    std::lock_guard lock(senders_mutex_);
    return viewer_writes_;
}

// Another text at the poll means the viewers' text was replaced, unless they wrote it after
// the change was noticed: then it is still to come.
std::set<std::string> ClipboardManager::take_senders(const std::string& text, uint64_t seen) {
    std::lock_guard lock(senders_mutex_);
    if (text != sent_text_ && viewer_writes_ > seen) {
        return {};
    }
    std::set<std::string> senders;
    if (text == sent_text_) {
        senders.swap(senders_);
    }
    senders_.clear();
    sent_text_.clear();
    return senders;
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
        const uint64_t seen = viewer_writes();
        std::string text = read_text(stop);
        if (!text.empty() && text != last_text_) {
            last_text_ = text;
            std::set<std::string> senders = take_senders(text, seen);
            if (on_change_) {
                on_change_(text, senders);
            }
        }
    } while (pause());
}

bool ClipboardManager::pause() {
    std::unique_lock lock(wake_mutex_);
    wake_.wait_for(lock, kPollInterval, [this] { return !running_.load(); });
    return running_.load();
}
