/*
 * Tests ServiceManager::install against a launchctl script of the test's own, found first on PATH,
 * with a scoped home for the property list. Each case picks the script's exit status. install is
 * true only for status 0, the plist is written either way, an info line always reports the status,
 * and an error line is added only when it is non-zero.
 */
#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <spdlog/common.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct LoadCase {
    const char* name;
    const char* launchctl_body;  // shell text of the launchctl found on the search path
    // The status expected in the log. For "killed" the shell reports death by signal 9 as 128 + 9
    // = 137.
    int rc;
};

void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

// A launchctl of the test's own on the search path, so that its status is the test's choice.
class ServiceInstall : public testing::TestWithParam<LoadCase> {
  protected:
    // Without the 0755 execute bits, the script on PATH could not be run.
    void SetUp() override {
        fs::path launchctl = bin_.path() / "launchctl";
        test::write_file(launchctl, std::string("#!/bin/sh\n") + GetParam().launchctl_body + "\n");
        ASSERT_EQ(::chmod(launchctl.c_str(), 0755), 0);
    }

    std::string plist() const {
        return (home_.path() / "Library" / "LaunchAgents" / "com.vantrel.agent.plist").string();
    }

    test::ScopedHome home_;
    test::TempDir bin_;
    // Declared after bin_ so that bin_ already exists when PATH is built from it. /usr/bin:/bin
    // keep /bin/sh reachable for the script.
    test::ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
    test::LogCapture log_;
};

TEST_P(ServiceInstall, ReportsTheLoadAsItEnded) {
    const LoadCase& c = GetParam();
    bool installed = ServiceManager::install();

    EXPECT_EQ(installed, c.rc == 0);
    EXPECT_TRUE(fs::exists(plist())) << "the property list stays either way";
    std::string rc = "(launchctl rc=" + std::to_string(c.rc) + ")";
    // index_of gives -1 when no message matches.
    int info = log_.index_of("Installed LaunchAgent at " + plist() + " " + rc);
    ASSERT_GE(info, 0);
    EXPECT_EQ(log_.entries()[info].level, spdlog::level::info);
    int error = log_.index_of("Failed to load LaunchAgent " + plist() + " " + rc);
    if (c.rc == 0) {
        EXPECT_EQ(error, -1);
    } else {
        ASSERT_GE(error, 0);
        EXPECT_EQ(log_.entries()[error].level, spdlog::level::err);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ServiceManager, ServiceInstall,
    testing::Values(LoadCase{"loaded", "exit 0", 0}, LoadCase{"refused", "exit 1", 1},
                    LoadCase{"other_status", "exit 3", 3}, LoadCase{"killed", "kill -9 $$", 137}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

}  // namespace
