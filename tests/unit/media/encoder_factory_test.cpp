// Encoder selection: which encoder comes back and the log lines on the way, in their order.
#include "media/encoder_factory.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "h264_support.h"
#include "media/hw_encoder.h"
#include "media/sw_encoder.h"
#include "support/log_capture.h"

namespace {

using media_test::private_option;

constexpr uint32_t kWidth = 160;
constexpr uint32_t kHeight = 96;

const std::string kFallback = "No hardware encoder available, falling back to x264";

TEST(EncoderFactory, FallsBackToX264WhenNoHardwareEncoderExists) {
    // The test only runs where FFmpeg has no h264_videotoolbox, so the factory has to reach the
    // x264 fallback.
    ASSERT_EQ(avcodec_find_encoder_by_name("h264_videotoolbox"), nullptr);
    for (EncodeMode mode : {EncodeMode::LowLatency, EncodeMode::Video}) {
        test::LogCapture log;
        auto encoder = EncoderFactory::create_best_encoder(kWidth, kHeight, 30, 1500, mode);
        ASSERT_NE(encoder, nullptr);
        EXPECT_EQ(encoder->name(), "x264 (software)");
        EXPECT_EQ(log.messages(),
                  (std::vector<std::string>{
                      kFallback, "Software encoder initialized: 160x96 @ 30 fps, 1500 kbps"}));
        // The fallback is logged at info, not as a warning.
        EXPECT_EQ(log.entries()[0].level, spdlog::level::info);

        // Initialised with exactly the arguments given, the mode included.
        auto* sw = dynamic_cast<SwEncoder*>(encoder.get());
        ASSERT_NE(sw, nullptr);
        // The preset sits in the codec's private options: Video gives veryfast, LowLatency gives
        // ultrafast.
        EXPECT_EQ(private_option(sw->context(), "preset"),
                  mode == EncodeMode::Video ? "veryfast" : "ultrafast");
        const auto bgra = media_test::Pattern(kWidth, kHeight).frame(0);
        std::vector<uint8_t> out;
        bool key = false;
        encoder->encode(bgra.data(), 4 * kWidth, out, key);
        // The first frame gets pts 0, so the frame count starts from zero.
        EXPECT_EQ(media_test::frame_of(*encoder)->pts, 0);
    }
}

TEST(EncoderFactory, NothingOpensAtZeroFrameRate) {
    test::LogCapture log;
    // x264 refuses 0 fps, so there is no encoder. The log holds the fallback, the open failure and
    // a final error.
    EXPECT_EQ(EncoderFactory::create_best_encoder(kWidth, kHeight, 0, 1500, EncodeMode::LowLatency),
              nullptr);
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], kFallback);
    // rfind at position 0 tests for a prefix, because the text after the colon comes from the
    // library.
    EXPECT_EQ(messages[1].rfind("Failed to open codec: ", 0), 0u);
    EXPECT_EQ(messages[2], "No suitable encoder found");
    EXPECT_EQ(log.entries()[2].level, spdlog::level::err);
}

TEST(EncoderFactory, UsesTheFirstCandidateThatOpens) {
    // "libx264" stands in for a hardware encoder that is present; the two before it are
    // passed over without a word: one this FFmpeg lacks, one that refuses the probe.
    std::vector<std::string> candidates{"h264_amf", "libx264"};
    // h264_nvenc is inserted only when this FFmpeg has it; it must then fail to open and be passed
    // over silently.
    if (avcodec_find_encoder_by_name("h264_nvenc")) {
        candidates.insert(candidates.begin() + 1, "h264_nvenc");
    }
    test::LogCapture log;
    auto encoder = EncoderFactory::create_from_candidates(candidates, kWidth, kHeight, 30, 1500,
                                                          EncodeMode::Video);
    ASSERT_NE(encoder, nullptr);
    // Any encoder chosen from the candidate list is a HwEncoder, even libx264, and its name is the
    // codec name rather than "x264 (software)".
    EXPECT_NE(dynamic_cast<HwEncoder*>(encoder.get()), nullptr);
    EXPECT_EQ(encoder->name(), "libx264");
    // Exactly two lines: candidates that were skipped leave nothing in the log.
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "Hardware encoder initialized: libx264 160x96 @ 30 fps, 1500 kbps",
                  "Using hardware encoder: libx264"}));
}

TEST(EncoderFactory, CandidateThatPassesTheProbeButRefusesTheSettingsIsSkipped) {
    // MPEG-1 opens at the probe's 30 fps but knows no 31 fps; x264 takes 31 fps.
    test::LogCapture log;
    auto encoder = EncoderFactory::create_from_candidates({"mpeg1video"}, kWidth, kHeight, 31, 1500,
                                                          EncodeMode::LowLatency);
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->name(), "x264 (software)");
    const auto messages = log.messages();
    // First the candidate's open failure and a warning, then the software fallback and its success
    // line.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].rfind("Failed to open hardware codec mpeg1video: ", 0), 0u);
    EXPECT_EQ(messages[1], "Hardware encoder mpeg1video failed to initialize, trying next");
    EXPECT_EQ(log.entries()[1].level, spdlog::level::warn);
    EXPECT_EQ(messages[2], kFallback);
    EXPECT_EQ(messages[3], "Software encoder initialized: 160x96 @ 31 fps, 1500 kbps");
}

TEST(EncoderFactory, EveryEncoderRefusingGivesNone) {
    test::LogCapture log;
    // At 0 fps libx264 fails twice, once as a candidate and once as the software fallback.
    EXPECT_EQ(EncoderFactory::create_from_candidates({"libx264"}, kWidth, kHeight, 0, 1500,
                                                     EncodeMode::LowLatency),
              nullptr);
    const auto messages = log.messages();
    // Two lines for the failed candidate, then the fallback, its open failure and the final error.
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0].rfind("Failed to open hardware codec libx264: ", 0), 0u);
    EXPECT_EQ(messages[1], "Hardware encoder libx264 failed to initialize, trying next");
    EXPECT_EQ(messages[2], kFallback);
    EXPECT_EQ(messages[3].rfind("Failed to open codec: ", 0), 0u);
    EXPECT_EQ(messages[4], "No suitable encoder found");
}

}  // namespace
