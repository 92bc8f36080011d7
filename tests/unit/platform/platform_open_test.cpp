// Opening URLs and files: the test puts a recording xdg-open first on PATH.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/platform_mac.h"
#include "support/desktop.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each call of the recording opener leaves one file holding its arguments, each followed by
// a NUL byte, so that any text comes back exactly as it was passed.
constexpr const char* kRecorder = R"(#!/bin/sh
out="$XDG_OPEN_RECORD/$$"
: > "$out.part"
for arg in "$@"; do printf '%s\0' "$arg" >> "$out.part"; done
mv "$out.part" "$out"
)";

std::vector<std::string> split_nul(const std::string& data) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\0') {
            out.push_back(data.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// The process ids of this process's children, zombies included.
std::vector<int> child_processes() {
    std::vector<int> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string stat = test::read_file(entry.path() / "stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == getpid()) {
            out.push_back(std::stoi(name));
        }
    }
    return out;
}

class OpenTest : public testing::Test {
  protected:
    OpenTest() {
        fs::create_directories(bin_);
        fs::create_directories(records_);
        test::write_file(bin_ / "xdg-open", kRecorder);
        fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    }

    std::vector<std::vector<std::string>> records() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& entry : fs::directory_iterator(records_)) {
            if (entry.path().extension() != ".part") {
                out.push_back(split_nul(test::read_file(entry.path())));
            }
        }
        return out;
    }

    // Every opener started has ended and has been reaped: no child is left, not even a zombie.
    bool all_children_reaped() {
        return test::wait_until(10s, [] { return child_processes().empty(); });
    }

    test::TempDir dir_;
    fs::path bin_ = dir_.path() / "bin";
    fs::path records_ = dir_.path() / "records";
    test::ScopedEnv path_{"PATH", bin_.string() + ":" + std::getenv("PATH")};
    test::ScopedEnv record_{"XDG_OPEN_RECORD", records_.string()};
};

struct OpenCase {
    const char* name;
    bool url;  // open_url, else open_path
    std::string argument;
};

class Opens : public OpenTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(Opens, RunsTheOpenerWithTheArgumentUnchanged) {
    test::LogCapture log;
    if (GetParam().url) {
        Platform::open_url(GetParam().argument);
    } else {
        Platform::open_path(GetParam().argument);
    }
    ASSERT_TRUE(test::wait_until(10s, [&] { return records().size() == 1; }));
    EXPECT_EQ(records()[0], std::vector<std::string>{GetParam().argument});
    EXPECT_TRUE(all_children_reaped());
    EXPECT_TRUE(log.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, Opens,
    testing::Values(OpenCase{"DashboardUrl", true, "https://vantrel.example/app/"},
                    OpenCase{"UrlWithQueryEscapesAndFragment", true,
                             "http://127.0.0.1:8080//app/?machine=a1&name=x%20y#top"},
                    OpenCase{"UrlWithShellCharacters", true, "https://example.com/$(id);a='c'&b=*"},
                    OpenCase{"RelativeLogName", false, "agent.log"},
                    OpenCase{"PathWithSpaces", false, "/tmp/some dir/log file.txt"},
                    OpenCase{"PathWithShellCharacters", false,
                             "$(touch pwned); `id` | x' \"y\" *"}),
    [](const auto& info) { return std::string(info.param.name); });

// An opener that records the descriptors it was started with, as `ls -l` shows them. The
// listing is written by a child shell, so that no redirection adds a descriptor to the listed
// one.
constexpr const char* kDescriptorLister = R"(#!/bin/sh
out="$XDG_OPEN_RECORD/$$"
sh -c 'ls -l /proc/$PPID/fd/ > "$1"' lister "$out.part"
mv "$out.part" "$out"
)";

// The targets of the opener's descriptors above 2, but the one its shell reads the script on.
std::vector<std::string> inherited_descriptors(const std::string& listing, const fs::path& script) {
    std::vector<std::string> out;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        size_t arrow = line.find(" -> ");
        size_t name = line.rfind(' ', arrow - 1);
        if (arrow == std::string::npos || name == std::string::npos) {
            continue;
        }
        int fd = std::stoi(line.substr(name + 1, arrow - name - 1));
        std::string target = line.substr(arrow + 4);
        if (fd > 2 && target != script.string()) {
            out.push_back(std::to_string(fd) + " -> " + target);
        }
    }
    return out;
}

// Descriptors this process did not open close-on-exec (as a library may leave its own) stay
// out of the opener and of the application it starts.
TEST_F(OpenTest, TheOpenerInheritsNoDescriptorAboveTheStandardStreams) {
    test::write_file(bin_ / "xdg-open", kDescriptorLister);
    int file = open((dir_.path() / "agent.log").c_str(), O_WRONLY | O_CREAT, 0600);
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    Platform::open_path("agent.log");
    ASSERT_TRUE(test::wait_until(10s, [&] { return !records().empty(); }));
    EXPECT_TRUE(all_children_reaped());
    close(file);
    close(sockets[0]);
    close(sockets[1]);
    std::string listing;
    for (const auto& entry : fs::directory_iterator(records_)) {
        listing = test::read_file(entry.path());
    }
    ASSERT_NE(listing.find(" 2 -> "), std::string::npos) << listing;
    EXPECT_EQ(inherited_descriptors(listing, bin_ / "xdg-open"), std::vector<std::string>{})
        << listing;
}

class InvalidUrls : public OpenTest, public testing::WithParamInterface<const char*> {};

TEST_P(InvalidUrls, RunNothingAndLogNothing) {
    test::LogCapture log;
    Platform::open_url(GetParam());
    // A valid URL afterwards: once its opener has run and every child is reaped, an opener
    // started for the invalid text would have left its record too.
    Platform::open_url("https://vantrel.example/app/");
    ASSERT_TRUE(test::wait_until(10s, [&] { return !records().empty(); }));
    ASSERT_TRUE(all_children_reaped());
    auto seen = records();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::vector<std::string>{"https://vantrel.example/app/"});
    EXPECT_TRUE(log.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(Texts, InvalidUrls,
                         testing::Values("", "not a url", "https://exa mple.com/app/",
                                         "https://example.com/%zz", "https://example.com/%4",
                                         "https://ex\xc3\xa4mple.com/", "https://example.com/\n",
                                         "1http://example.com/", "dashboard", "--help"));

}  // namespace
