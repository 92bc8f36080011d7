/*
 * Checks os::url::parse against a table of strings. Each valid string has to come back with its
 * full text unchanged and the expected scheme, which is empty for a relative reference. Each
 * invalid string has to yield no value.
 */
#include "os/app/url.h"

#include <gtest/gtest.h>

namespace {

struct UrlCase {
    const char* text;
    bool valid;
    const char* scheme;
};

TEST(Url, ParsesWhatAUrlMayHoldAndRejectsTheRest) {
    // The rejected cases include spaces, a tab, bare or malformed percent escapes, non-ASCII
    // bytes, quotes, angle brackets and a backtick, and schemes that are empty or start with a
    // digit or '+'.
    const UrlCase cases[] = {
        {"https://vantrel.example/app/", true, "https"},
        {"http://127.0.0.1:8080//app/?a=1&b=%2F#frag", true, "http"},
        {"http://[::1]:8080/", true, "http"},
        {"mailto:someone@example.com", true, "mailto"},
        {"x-scheme+1.2:thing", true, "x-scheme+1.2"},
        {"app/index.html", true, ""},
        {"/absolute/path", true, ""},
        {"?query", true, ""},
        {"", false, ""},
        {"has space", false, ""},
        {"https://example.com/\t", false, ""},
        {"https://example.com/%", false, ""},
        {"https://example.com/%2", false, ""},
        {"https://example.com/%g0", false, ""},
        {"https://ex\xc3\xa4mple.com/", false, ""},
        {"https://example.com/\"quoted\"", false, ""},
        {"https://example.com/<tag>", false, ""},
        {"https://example.com/a`b", false, ""},
        {"1http://example.com/", false, ""},
        {"+x:y", false, ""},
        {":no-scheme", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = os::url::parse(c.text);
        // ASSERT stops at the first mismatch, and SCOPED_TRACE names the text that failed.
        ASSERT_EQ(url.has_value(), c.valid);
        if (url) {
            EXPECT_EQ(url->text, c.text);
            EXPECT_EQ(url->scheme, c.scheme);
        }
    }
}

}  // namespace
