#pragma once

#include <spdlog/common.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace test {

struct LogEntry {
    spdlog::level::level_enum level;
    std::string message;
};

// Records every line written to the default logger while it exists (the logger's level is
// lowered to debug for the scope). Thread-safe: lines may come from any thread.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogEntry> entries() const;
    std::vector<std::string> messages() const;
    // Number of messages that contain the text.
    size_t count(std::string_view text) const;
    bool contains(std::string_view text) const { return count(text) > 0; }
    // Index of the first message containing the text, or -1.
    int index_of(std::string_view text) const;
    void clear();

    class Sink;

  private:
    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum previous_level_;
};

}  // namespace test
