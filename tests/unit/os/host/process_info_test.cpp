/*
 * Checks that parse_kernel_release takes up to three leading dot-separated numbers, stops at the
 * first character that ends a number and gives 0 for each part not reached. For example, "6..3"
 * gives 6, 0, 0 because the empty middle part stops the parse.
 */
#include "os/host/process_info.h"

#include <gtest/gtest.h>

namespace {

struct ReleaseCase {
    const char* release;
    int major, minor, patch;
};

TEST(ProcessInfo, KernelReleaseGivesItsLeadingNumbers) {
    // A suffix after the numbers, such as -rc1 or +, is ignored, and text without a leading digit
    // gives 0.0.0.
    const ReleaseCase cases[] = {
        {"6.1.0-18-amd64", 6, 1, 0},
        {"5.15.167.4-microsoft-standard-WSL2", 5, 15, 167},
        {"6.8", 6, 8, 0},
        {"6.10.0-rc1", 6, 10, 0},
        {"4.19.0+", 4, 19, 0},
        {"14.5.1", 14, 5, 1},
        {"7", 7, 0, 0},
        {"", 0, 0, 0},
        {"abc", 0, 0, 0},
        {"6..3", 6, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        auto v = os::process_info::parse_kernel_release(c.release);
        EXPECT_EQ(v.major, c.major);
        EXPECT_EQ(v.minor, c.minor);
        EXPECT_EQ(v.patch, c.patch);
    }
}

}  // namespace
