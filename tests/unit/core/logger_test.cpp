/*
 * Checks what Logger::init sets up: a default logger named agent whose console sink shows debug
 * lines, and whose file sink writes agent.log in the working directory at info and above, in a
 * timestamped pattern that leaves out the logger name. The LoggerInit fixture runs each test in
 * its own temporary directory and calls init inside a stdout capture, so console output can be
 * compared. Init is expected to empty the file each time, and to warn on the console and keep only
 * the console sink when the file cannot be opened.
 */
#include "core/logger.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// std::getline yields no empty entry after a trailing newline, so the count equals the number of
// lines written.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// Runs each test in a working directory of its own and puts the previous default logger back.
class LoggerInit : public testing::Test {
  protected:
    void SetUp() override {
        // Kept because init replaces the default logger, and later tests must log through the one
        // they had before.
        previous_logger_ = spdlog::default_logger();
        previous_dir_ = fs::current_path();
        // Init opens agent.log relative to the working directory, so this keeps each test's file
        // inside its own directory.
        fs::current_path(dir_.path());
    }
    void TearDown() override {
        // Stepping out before dir_ is destroyed keeps later tests from running in a removed
        // directory.
        fs::current_path(previous_dir_);
        spdlog::set_default_logger(previous_logger_);
    }

    // Console output of init and of the lines written after it.
    std::string run_and_capture_console(const std::function<void()>& body) {
        testing::internal::CaptureStdout();
        Logger::init();
        body();
        // Flushing makes both the file and the captured console complete before they are read.
        spdlog::default_logger()->flush();
        return testing::internal::GetCapturedStdout();
    }

    test::TempDir dir_;
    std::shared_ptr<spdlog::logger> previous_logger_;
    fs::path previous_dir_;
};

void write_one_line_per_level() {
    spdlog::debug("debug line {}", 1);
    spdlog::info("info line {}", 2);
    spdlog::warn("warn line {}", 3);
    spdlog::error("error line {}", 4);
}

TEST_F(LoggerInit, BecomesTheDefaultLoggerNamedAgent) {
    run_and_capture_console([] {});
    auto logger = spdlog::default_logger();
    EXPECT_EQ(logger->name(), "agent");
    EXPECT_EQ(logger->level(), spdlog::level::debug);
    // The sink order is fixed: index 0 takes debug and index 1 takes info.
    ASSERT_EQ(logger->sinks().size(), 2u);
    EXPECT_EQ(logger->sinks()[0]->level(), spdlog::level::debug);
    EXPECT_EQ(logger->sinks()[1]->level(), spdlog::level::info);
}

TEST_F(LoggerInit, FileKeepsInfoAndAboveInThePattern) {
    run_and_capture_console(write_one_line_per_level);
    auto lines = lines_of(test::read_file(dir_.path() / "agent.log"));
    ASSERT_EQ(lines.size(), 3u);
    // spdlog spells the warn level as "warning".
    const char* expected[] = {"info] info line 2", "warning] warn line 3", "error] error line 4"};
    // Each line must be a millisecond timestamp, then the level in lowercase brackets, then the
    // message.
    std::regex prefix(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[[a-z]+\] .*$)");
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], prefix)) << lines[i];
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find("agent"), std::string::npos) << "logger name printed";
    }
}

TEST_F(LoggerInit, ConsoleShowsDebugLinesToo) {
    std::string console = run_and_capture_console(write_one_line_per_level);
    auto lines = lines_of(console);
    ASSERT_EQ(lines.size(), 4u) << console;
    EXPECT_NE(lines[0].find("] [debug] debug line 1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[3].find("] [error] error line 4"), std::string::npos) << lines[3];
}

TEST_F(LoggerInit, EveryStartEmptiesTheFile) {
    test::write_file(dir_.path() / "agent.log", "line of an earlier run\n");
    run_and_capture_console([] { spdlog::info("first start"); });
    run_and_capture_console([] { spdlog::info("second start"); });
    std::string content = test::read_file(dir_.path() / "agent.log");
    EXPECT_EQ(content.find("earlier run"), std::string::npos);
    // The second init truncates the file again, so only its own line is left.
    EXPECT_EQ(content.find("first start"), std::string::npos);
    EXPECT_EQ(lines_of(content).size(), 1u) << content;
}

struct UnopenableCase {
    const char* name;
    std::function<void(const fs::path& dir)> arrange;
};

void PrintTo(const UnopenableCase& c, std::ostream* os) {
    *os << c.name;
}

class LoggerWithoutFile : public LoggerInit, public testing::WithParamInterface<UnopenableCase> {};

TEST_P(LoggerWithoutFile, KeepsTheConsoleAlone) {
    GetParam().arrange(dir_.path());
    std::string console = run_and_capture_console([] { spdlog::info("still running"); });
    EXPECT_EQ(spdlog::default_logger()->sinks().size(), 1u);
    // With no file sink, the warning can only reach the console.
    EXPECT_NE(console.find("[warning] Cannot open agent.log"), std::string::npos) << console;
    EXPECT_NE(console.find("[info] still running"), std::string::npos) << console;
    EXPECT_FALSE(fs::is_regular_file(dir_.path() / "agent.log"));
}

INSTANTIATE_TEST_SUITE_P(
    Logger, LoggerWithoutFile,
    testing::Values(
        // A folder where the file should be.
        UnopenableCase{"folder_in_the_way",
                       [](const fs::path& dir) { fs::create_directory(dir / "agent.log"); }},
        // A working directory that no longer exists (root may write anywhere else).
        UnopenableCase{"working_directory_removed",
                       [](const fs::path& dir) {
                           // The directory is entered and then deleted, which leaves a working
                           // directory where no new file can be created.
                           fs::create_directory(dir / "gone");
                           fs::current_path(dir / "gone");
                           fs::remove(dir / "gone");
                       }}),
    [](const testing::TestParamInfo<UnopenableCase>& info) {
        // gtest appends this name to the test name, so it may hold only letters, digits and
        // underscores.
        return std::string(info.param.name);
    });

}  // namespace
