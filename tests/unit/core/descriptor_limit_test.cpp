#include "core/descriptor_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {

// Restores the process's limit at the end of the test (a soft limit below the hard one can
// always be raised again).
class DescriptorLimit : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0); }
    void TearDown() override { EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved_), 0); }

    static rlimit current() {
        rlimit limit{};
        EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        return limit;
    }

    rlimit saved_{};
};

TEST_F(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
    if (saved_.rlim_max < 64) {
        GTEST_SKIP() << "a hard limit of " << saved_.rlim_max << " leaves nothing to raise";
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = 32;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_TRUE(raise_descriptor_limit());
    EXPECT_EQ(current().rlim_cur, saved_.rlim_max);
    EXPECT_EQ(current().rlim_max, saved_.rlim_max);
    // Already at the hard limit: nothing changes.
    EXPECT_TRUE(raise_descriptor_limit());
    EXPECT_EQ(current().rlim_cur, saved_.rlim_max);
}

}  // namespace
