#include "transport/log_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct EscapeCase {
    const char* name;
    std::string text;
    std::string shown;
};

class EscapeForLog : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeForLog, ShowsControlsAndBadBytesAsEscapes) {
    EXPECT_EQ(escape_for_log(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeForLog,
    testing::Values(EscapeCase{"plain_id", "3f1c2a9e-0b7d-4c55-9a41-2d8e6f0a1b23",
                               "3f1c2a9e-0b7d-4c55-9a41-2d8e6f0a1b23"},
                    EscapeCase{"empty", "", ""},
                    EscapeCase{"forged_line", "x\n[2020-01-01 00:00:00.000] [info] Session started",
                               "x\\n[2020-01-01 00:00:00.000] [info] Session started"},
                    EscapeCase{"carriage_return_and_tab", "a\rb\tc", "a\\rb\\tc"},
                    EscapeCase{"terminal_escape", "\x1b[2J\x1b]0;title\x07",
                               "\\x1b[2J\\x1b]0;title\\x07"},
                    EscapeCase{"nul_and_del", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
                    EscapeCase{"backslash_is_doubled", "a\\x1b", "a\\\\x1b"},
                    EscapeCase{"utf8_kept", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80",
                               "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"},
                    EscapeCase{"c1_control_as_utf8",
                               "a\xc2\x9b"
                               "2J",
                               "a\\u009b2J"},
                    EscapeCase{"c1_control_as_raw_byte",
                               "a\x9b"
                               "2J",
                               "a\\x9b2J"},
                    EscapeCase{"truncated_sequence", "a\xe2\x82", "a\\xe2\\x82"},
                    EscapeCase{"overlong_slash", "\xc0\xaf", "\\xc0\\xaf"},
                    EscapeCase{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                    EscapeCase{"above_unicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
