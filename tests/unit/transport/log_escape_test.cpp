#include "transport/log_escape.h"

#include <gtest/gtest.h>

#include <ostream>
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

struct CutCase {
    const char* name;
    std::string text;
    size_t max_bytes;
    std::string shown;
};

void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

class EscapeForLogCut : public testing::TestWithParam<CutCase> {};

TEST_P(EscapeForLogCut, ShowsAtMostTheBoundAndTheWholeLength) {
    EXPECT_EQ(escape_for_log(GetParam().text, GetParam().max_bytes), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeForLogCut,
    testing::Values(
        CutCase{"short_enough", "abcd", 4, "abcd"},
        CutCase{"one_byte_over", "abcde", 4, "abcd... (5 bytes)"},
        CutCase{"megabyte", std::string(1 << 20, 'x'), 8, "xxxxxxxx... (1048576 bytes)"},
        CutCase{"escaped_after_the_cut", "a\nb\nc\n", 4, "a\\nb\\n... (6 bytes)"},
        CutCase{"control_in_the_shown_part", "\n[info] forged line", 7, "\\n[info]... (19 bytes)"},
        CutCase{"kept_part_escaped", "\x1b\n" + std::string(100, 'y'), 3,
                "\\x1b\\ny... (102 bytes)"},
        // The euro sign (3 bytes) would be cut after its second byte.
        CutCase{"before_a_character_that_does_not_fit", "ab\xe2\x82\xac\xe2\x82\xac", 4,
                "ab... (8 bytes)"},
        CutCase{"cut_after_a_whole_character", "ab\xe2\x82\xacz", 5, "ab\xe2\x82\xac... (6 bytes)"},
        CutCase{"stray_continuation_bytes", "\x80\x80\x80\x80\x80", 4,
                "\\x80\\x80\\x80\\x80... (5 bytes)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
