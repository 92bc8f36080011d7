/*
 * Checks that the shareable content query lists the displays of the X server named by DISPLAY,
 * with its size and main display id, and that it answers no_display with a readable description
 * when no server can be reached.
 */
#include "os/sck/shareable_content.h"

#include <gtest/gtest.h>

#include "os/cg/display.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "test_support.h"

namespace {

TEST(ShareableContent, ListsTheDisplaysAsTheDisplayListDoes) {
    // A single 1280x1024 screen at depth 24, so exactly one display is expected at that size.
    test::Xvfb server(test::Xvfb::Options{1280, 1024, 24, {}});
    test::ScopedEnv display("DISPLAY", server.display());
    sck_test::ContentAnswer answer = sck_test::query_content();
    ASSERT_NE(answer.content, nullptr);
    EXPECT_FALSE(answer.error.has_value());
    ASSERT_EQ(answer.content->displays().size(), 1u);
    const os::sck::Display& shown = answer.content->displays()[0];
    EXPECT_EQ(shown.display_id(), os::cg::main_display_id());
    EXPECT_EQ(shown.width(), 1280u);
    EXPECT_EQ(shown.height(), 1024u);
    EXPECT_EQ(shown.frame().size.width, 1280);
    // The display keeps the X display name it was found on.
    EXPECT_EQ(shown.x_display(), server.display());
}

TEST(ShareableContent, WithoutAServerAnswersWithAnError) {
    // Both an unset DISPLAY and a name with no server behind it must give no_display.
    for (std::optional<std::string> name :
         {std::optional<std::string>(), std::optional<std::string>(":987")}) {
        test::ScopedEnv display("DISPLAY", name);
        sck_test::ContentAnswer answer = sck_test::query_content();
        EXPECT_EQ(answer.content, nullptr);
        ASSERT_TRUE(answer.error.has_value());
        EXPECT_EQ(answer.error->code(), os::sck::ErrorCode::no_display);
        EXPECT_FALSE(answer.error->localized_description().empty());
    }
}

}  // namespace
