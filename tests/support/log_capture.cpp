/*
 * Captures log lines by adding a sink to spdlog's default logger for the lifetime of a LogCapture,
 * and answers every query from a copy of what was recorded. spdlog's base_sink locks its mutex
 * around sink_it_, and snapshot and reset take the same mutex, so queries may run while other
 * threads log.
 */
#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

namespace test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<LogEntry> snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is a view that does not outlive the call, so its text is copied.
        entries_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

  private:
    std::vector<LogEntry> entries_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    auto logger = spdlog::default_logger();
    // The level is saved before being lowered so that the destructor can restore it.
    previous_level_ = logger->level();
    logger->sinks().push_back(sink_);
    logger->set_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
    auto logger = spdlog::default_logger();
    auto& sinks = logger->sinks();
    // Only this capture's sink is removed, so sinks added by others stay attached.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger->set_level(previous_level_);
}

std::vector<LogEntry> LogCapture::entries() const {
    return sink_->snapshot();
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (auto& entry : sink_->snapshot()) {
        out.push_back(entry.message);
    }
    return out;
}

size_t LogCapture::count(std::string_view text) const {
    auto all = sink_->snapshot();
    return std::count_if(all.begin(), all.end(), [&](const LogEntry& e) {
        return e.message.find(text) != std::string::npos;
    });
}

int LogCapture::index_of(std::string_view text) const {
    auto all = sink_->snapshot();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].message.find(text) != std::string::npos) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void LogCapture::clear() {
    sink_->reset();
}

}  // namespace test
