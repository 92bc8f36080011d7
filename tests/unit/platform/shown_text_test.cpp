/*
 * Tests shown_text(text, max_bytes). Printable ASCII is kept, CR, LF and tab become \r, \n and \t,
 * a backslash is doubled, and every other control, DEL or non-ASCII byte becomes \xNN. When the
 * escaped text exceeds max_bytes it is cut before the first escape that would not fit, and "... (N
 * bytes in all)" is appended, where N is the input's length.
 */
#include "platform/shown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ShownCase {
    const char* name;
    std::string text;
    size_t max_bytes;
    std::string shown;
};

void PrintTo(const ShownCase& c, std::ostream* out) {
    *out << c.name;
}

class ShownText : public testing::TestWithParam<ShownCase> {};

TEST_P(ShownText, IsEscapedAndCut) {
    EXPECT_EQ(shown_text(GetParam().text, GetParam().max_bytes), GetParam().shown);
}

// fits_exactly shows the limit is inclusive. In the last case "abc" plus the four-character \x1b
// makes 7 bytes, more than 6, so the whole escape is dropped rather than split.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShownText,
    testing::Values(ShownCase{"printable_kept", R"({"error":"bad credentials"})", 100,
                              R"({"error":"bad credentials"})"},
                    ShownCase{"title_change", "\x1b]0;owned\x07", 100, R"(\x1b]0;owned\x07)"},
                    ShownCase{"clipboard_setting", "\x1b]52;c;ZWNobyBoaQ==\x1b\\", 100,
                              R"(\x1b]52;c;ZWNobyBoaQ==\x1b\\)"},
                    ShownCase{"eight_bit_control_and_utf8",
                              "\x9b"
                              "31m caf\xc3\xa9",
                              100, R"(\x9b31m caf\xc3\xa9)"},
                    ShownCase{"line_breaks_tab_del_nul", std::string("a\r\nb\tc\x7f\0", 8), 100,
                              R"(a\r\nb\tc\x7f\x00)"},
                    ShownCase{"fits_exactly", "abcd", 4, "abcd"},
                    ShownCase{"cut_with_length", "abcdef", 4, "abcd... (6 bytes in all)"},
                    ShownCase{"cut_before_an_escape_that_does_not_fit", "abc\x1b", 6,
                              "abc... (4 bytes in all)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShownTextLong, TenMegabytesShowOnlyTheirStart) {
    std::string start;
    for (int i = 0; i < 512; ++i) {
        start += "\\x1b";
    }
    // Each ESC shows as four characters, so exactly 512 of them fill 2048 bytes; 10u << 20 is
    // 10485760.
    EXPECT_EQ(shown_text(std::string(10u << 20, '\x1b'), 2048),
              start + "... (10485760 bytes in all)");
}

}  // namespace
