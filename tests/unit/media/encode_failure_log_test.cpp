/*
 * Checks that EncodeFailureLog collapses a run of failed encode steps into one library-worded
 * line, and that it logs how many lines it left out once a frame succeeds again.
 */
#include "media/encode_failure_log.h"

extern "C" {
#include <libavutil/error.h>
}

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

using Step = ffmpeg::EncodeStep;

struct FailureCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
};

class EncodeFailures : public testing::TestWithParam<FailureCase> {};

// A run of failed frames writes one line, in the library's words, and its count once frames
// go through again; each frame's result is what the encoder returns.
TEST_P(EncodeFailures, WriteOneLineARunAndCountTheRest) {
    test::LogCapture log;
    EncodeFailureLog failures;
    for (const Step step : GetParam().steps) {
        // Every failure carries AVERROR(EINVAL), so the message always ends in "Invalid argument".
        // report returns true only for Done.
        const bool done = failures.report({step, step == Step::Done ? 0 : AVERROR(EINVAL)});
        EXPECT_EQ(done, step == Step::Done);
    }
    EXPECT_EQ(log.messages(), GetParam().lines);
}

// The step's wording, a colon, then FFmpeg's text for the error code.
const std::string kSendFailed = "Error sending frame to encoder: Invalid argument";
const std::string kReceiveFailed = "Error receiving packet from encoder: Invalid argument";

INSTANTIATE_TEST_SUITE_P(
    Runs, EncodeFailures,
    testing::Values(
        FailureCase{"all_done", {Step::Done, Step::Done}, {}},
        FailureCase{"one_failure", {Step::Done, Step::SendFailed, Step::Done}, {kSendFailed}},
        FailureCase{"sixty_in_a_row_then_done",
                    [] {
                        // 60 failures log one line; the other 59 are counted and reported when the
                        // Done arrives.
                        std::vector<Step> steps(60, Step::SendFailed);
                        steps.push_back(Step::Done);
                        return steps;
                    }(),
                    {kSendFailed, "Left out 59 similar lines"}},
        FailureCase{"two_runs",
                    {Step::ReceiveFailed, Step::ReceiveFailed, Step::Done, Step::SendFailed},
                    {kReceiveFailed, "Left out 1 similar lines", kSendFailed}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
