/*
 * Builds a logger with a console sink and, when it can be opened, a file sink, then installs it as
 * the default. Each sink filters by its own level, while the logger passes debug and up to both.
 */
#include "core/logger.h"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kLogFile = "agent.log";
constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] %v";

}  // namespace

void Logger::init() {
    auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
    console->set_level(spdlog::level::debug);
    std::vector<spdlog::sink_ptr> sinks{console};

    std::string file_error;
    try {
        // The true argument empties the file on open. A failure here drops only the file sink.
        auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(kLogFile, true);
        file->set_level(spdlog::level::info);
        sinks.push_back(file);
    } catch (const std::exception& e) {
        file_error = e.what();
    }

    auto logger = std::make_shared<spdlog::logger>("agent", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::debug);
    logger->set_pattern(kPattern, spdlog::pattern_time_type::local);
    spdlog::set_default_logger(logger);

    // The warning comes only after the logger is installed, so it reaches the console sink.
    if (!file_error.empty()) {
        spdlog::warn("Cannot open {}, logging to the console only: {}", kLogFile, file_error);
    }
}
