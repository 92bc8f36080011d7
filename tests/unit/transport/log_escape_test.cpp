#include "transport/wire/log_escape.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// The expected text is written as a C++ literal, so "\\n" there is the two characters backslash
// and n.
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
    testing::Values(
        EscapeCase{"plain_id", "3f1c2a9e-0b7d-4c55-9a41-2d8e6f0a1b23",
                   "3f1c2a9e-0b7d-4c55-9a41-2d8e6f0a1b23"},
        EscapeCase{"empty", "", ""},
        EscapeCase{"forged_line", "x\n[2020-01-01 00:00:00.000] [info] Session started",
                   "x\\n[2020-01-01 00:00:00.000] [info] Session started"},
        EscapeCase{"carriage_return_and_tab", "a\rb\tc", "a\\rb\\tc"},
        EscapeCase{"terminal_escape", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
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
        EscapeCase{"above_unicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        // A line break that is no control character.
        EscapeCase{"line_and_paragraph_separators",
                   "a\xe2\x80\xa8"
                   "b\xe2\x80\xa9",
                   "a\\u2028b\\u2029"},
        // They reverse or reorder what follows: "txt.exe" shown as "exe.txt".
        EscapeCase{"bidirectional_overrides_and_embeddings",
                   "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae"
                   "txt.exe",
                   "\\u202a\\u202b\\u202c\\u202d\\u202etxt.exe"},
        EscapeCase{"bidirectional_isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
                   "\\u2066\\u2067\\u2068\\u2069"},
        EscapeCase{"bidirectional_marks", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
                   "\\u200e\\u200f\\u061c"},
        // Their neighbours are ordinary text (the joiner is part of many emoji).
        EscapeCase{"neighbours_kept", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x80\x8d",
                   "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x80\x8d"}),
    [](const auto& info) { return std::string(info.param.name); });

// max_bytes bounds the escaped part of the result. The "... (N bytes)" suffix is not counted.
struct CutCase {
    const char* name;
    std::string text;
    size_t max_bytes;
    std::string shown;
};

// Prints only the name, so parameter descriptions and failure messages do not dump inputs as large
// as the megabyte one.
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
        // The bound is on what is shown, escapes included.
        CutCase{"escaped_after_the_cut", "a\nb\nc\n", 4, "a\\nb... (6 bytes)"},
        CutCase{"control_in_the_shown_part", "\n[info] forged line", 7, "\\n[info... (19 bytes)"},
        CutCase{"kept_part_escaped", "\x1b\n" + std::string(100, 'y'), 7,
                "\\x1b\\ny... (102 bytes)"},
        CutCase{"short_text_long_escapes", std::string(4, '\x01'), 8, "\\x01\\x01... (4 bytes)"},
        CutCase{"every_byte_escaped", std::string(300, '\x9b'), 256,
                [] {
                    // Each byte escapes to 4 bytes, and 64 of them fill the 256-byte bound
                    // exactly.
                    std::string shown;
                    for (int i = 0; i < 64; ++i) {
                        shown += "\\x9b";
                    }
                    return shown + "... (300 bytes)";
                }()},
        // The euro sign (3 bytes) would be cut after its second byte.
        CutCase{"before_a_character_that_does_not_fit", "ab\xe2\x82\xac\xe2\x82\xac", 4,
                "ab... (8 bytes)"},
        CutCase{"cut_after_a_whole_character", "ab\xe2\x82\xacz", 5, "ab\xe2\x82\xac... (6 bytes)"},
        CutCase{"escape_kept_whole", "\x80\x80\x80\x80\x80", 11, "\\x80\\x80... (5 bytes)"},
        CutCase{"code_point_escape_kept_whole", "ab\xe2\x80\xae", 7, "ab... (5 bytes)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
