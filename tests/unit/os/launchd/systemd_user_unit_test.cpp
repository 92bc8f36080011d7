#include "os/launchd/systemd_user_unit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

struct ExecStartCase {
    std::vector<std::string> command;
    std::optional<std::string> line;
};

// Expected lines as systemd's own rules read them: quotes and backslashes escaped, specifiers
// doubled, variables doubled in the arguments only (the path is never expanded), bytes that
// are not printable ASCII as \xNN, and env in front of a path systemd would not start.
TEST(SystemdUserUnit, ExecStartFollowsSystemdQuoting) {
    const std::vector<ExecStartCase> cases = {
        {{"/opt/agent", "--service"}, R"("/opt/agent" "--service")"},
        {{"/a b/&/$x%y", "$HOME %h ;"}, R"("/a b/&/$x%%y" "$$HOME %%h ;")"},
        {{"/caf\xc3\xa9/agent"}, R"("/caf\xc3\xa9/agent")"},
        {{"/my \"odd\" home/agent", "--service"},
         R"(/usr/bin/env "/my \"odd\" home/agent" "--service")"},
        {{"/it's/a\\b\n/$x"}, R"(/usr/bin/env "/it's/a\\b\x0a/$$x")"},
        {{"/a\"b=c/agent"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os::systemd::exec_start(c.command), c.line) << c.command.front();
    }
}

TEST(SystemdUserUnit, UnitTextForAKeptAliveLoginJob) {
    auto text = os::systemd::unit_text({"com.example.job", {"/opt/job", "--service"}, true, true});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              "[Unit]\nDescription=com.example.job\nStartLimitIntervalSec=0\n\n"
              "[Service]\nExecStart=\"/opt/job\" \"--service\"\nWorkingDirectory=/\n"
              "Restart=always\nRestartSec=10\n\n"
              "[Install]\nWantedBy=default.target\n");
    auto plain = os::systemd::unit_text({"job", {"/opt/job"}, false, false});
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain,
              "[Unit]\nDescription=job\n\n[Service]\nExecStart=\"/opt/job\"\n"
              "WorkingDirectory=/\n");
}

TEST(SystemdUserUnit, FolderFollowsXdgConfigHome) {
    test::ScopedEnv home("HOME", "/home/someone");
    {
        test::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(os::systemd::user_unit_folder(), "/home/someone/.config/systemd/user");
    }
    {
        test::ScopedEnv config("XDG_CONFIG_HOME", "/elsewhere");
        EXPECT_EQ(os::systemd::user_unit_folder(), "/elsewhere/systemd/user");
    }
    {
        // A relative value is not valid, and systemd ignores it too.
        test::ScopedEnv config("XDG_CONFIG_HOME", "relative");
        EXPECT_EQ(os::systemd::user_unit_folder(), "/home/someone/.config/systemd/user");
    }
}

}  // namespace
