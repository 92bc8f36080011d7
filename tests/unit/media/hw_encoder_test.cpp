// HwEncoder: its tunings against the encoders they are meant for, its probe, and its settings
// with an encoder this FFmpeg has. No hardware encoder opens on this machine; "libx264" stands
// in for a name outside the tables.
#include "media/hw_encoder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <memory>

#include "h264_support.h"
#include "support/log_capture.h"

namespace {

using media_test::Pattern;
using media_test::private_option;

constexpr uint32_t kWidth = 160;
constexpr uint32_t kHeight = 96;

// The tunings are only worth something if the encoder they are meant for takes them: every key
// must be one of its private options and every value one it accepts. Checked for each tuned
// encoder this FFmpeg was built with, on a context that is allocated but never opened.
TEST(HwEncoder, TuningsAreAcceptedByTheirEncoders) {
    int checked = 0;
    for (const char* name : {"h264_nvenc", "h264_amf", "h264_qsv", "h264_videotoolbox"}) {
        const AVCodec* codec = avcodec_find_encoder_by_name(name);
        if (!codec) {
            continue;
        }
        for (EncodeMode mode : {EncodeMode::LowLatency, EncodeMode::Video}) {
            AVCodecContext* ctx = avcodec_alloc_context3(codec);
            ASSERT_NE(ctx, nullptr);
            const auto options = HwEncoder::private_options(name, mode);
            EXPECT_FALSE(options.empty()) << name;
            for (const auto& [key, value] : options) {
                EXPECT_GE(av_opt_set(ctx->priv_data, key.c_str(), value.c_str(), 0), 0)
                    << name << " " << key << "=" << value;
            }
            avcodec_free_context(&ctx);
            ++checked;
        }
    }
    if (checked == 0) {
        GTEST_SKIP() << "this FFmpeg has none of the tuned hardware encoders";
    }
}

class HwEncoderMissing : public testing::TestWithParam<const char*> {};

TEST_P(HwEncoderMissing, IsUnavailableAndFailsToInitialize) {
    const std::string codec = GetParam();
    ASSERT_EQ(avcodec_find_encoder_by_name(codec.c_str()), nullptr) << "this FFmpeg has it";
    test::LogCapture log;
    EXPECT_FALSE(HwEncoder::is_available(codec));
    EXPECT_TRUE(log.messages().empty()) << "the probe is silent";

    HwEncoder encoder(codec);
    EXPECT_FALSE(encoder.initialize(kWidth, kHeight, 30, 4000, EncodeMode::LowLatency));
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].level, spdlog::level::err);
    EXPECT_EQ(log.messages()[0], "Hardware codec " + codec + " not found");
    EXPECT_EQ(encoder.context(), nullptr) << "nothing allocated";
    EXPECT_EQ(encoder.name(), HwEncoder(codec).name());

    std::vector<uint8_t> out{4, 5};
    bool key = true;
    const auto bgra = Pattern(kWidth, kHeight).frame(0);
    EXPECT_FALSE(encoder.encode(bgra.data(), 4 * kWidth, out, key));
    EXPECT_EQ(out, (std::vector<uint8_t>{4, 5}));
    EXPECT_TRUE(key);
}

INSTANTIATE_TEST_SUITE_P(HwEncoder, HwEncoderMissing,
                         testing::Values("h264_videotoolbox", "h264_amf", "H264_VIDEOTOOLBOX",
                                         "no_such_encoder"));

TEST(HwEncoder, EncoderThatRefusesToOpenReportsTheCodecName) {
    // FFmpeg here is built with NVENC, which cannot open without an NVIDIA driver.
    const std::string codec = "h264_nvenc";
    if (!avcodec_find_encoder_by_name(codec.c_str())) {
        GTEST_SKIP() << "this FFmpeg has no " << codec;
    }
    test::LogCapture log;
    EXPECT_FALSE(HwEncoder::is_available(codec));
    EXPECT_TRUE(log.messages().empty()) << "the probe is silent";

    HwEncoder encoder(codec);
    EXPECT_FALSE(encoder.initialize(kWidth, kHeight, 30, 4000, EncodeMode::LowLatency));
    ASSERT_EQ(log.entries().size(), 1u);
    const std::string prefix = "Failed to open hardware codec h264_nvenc: ";
    EXPECT_EQ(log.messages()[0].rfind(prefix, 0), 0u) << log.messages()[0];
    EXPECT_GT(log.messages()[0].size(), prefix.size()) << "the library's error text follows";
    EXPECT_EQ(log.entries()[0].level, spdlog::level::err);
    EXPECT_NE(encoder.context(), nullptr) << "kept until shutdown";
    encoder.shutdown();
    EXPECT_EQ(encoder.context(), nullptr);
}

TEST(HwEncoder, ProbeFindsAnEncoderThatOpensAtItsFixedSetting) {
    test::LogCapture log;
    EXPECT_TRUE(HwEncoder::is_available("libx264"));
    // The probe asks only whether the encoder opens at its fixed setting, not what it makes.
    EXPECT_TRUE(HwEncoder::is_available("mpeg1video"));
    EXPECT_FALSE(HwEncoder::is_available("libx264rgb")) << "refuses YUV420P input";
    EXPECT_TRUE(log.messages().empty());
}

// A name outside the tables is opened as FFmpeg's defaults leave it: no private option, no
// thread count, no peak rate; only the stream's own settings are ours.
class HwEncoderOutsideTables : public testing::TestWithParam<EncodeMode> {};

TEST_P(HwEncoderOutsideTables, OpensWithTheLibraryDefaults) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* defaults = avcodec_alloc_context3(codec);
    ASSERT_NE(defaults, nullptr);

    test::LogCapture log;
    HwEncoder encoder("libx264");
    ASSERT_TRUE(encoder.initialize(kWidth, kHeight, 30, 4000, GetParam()));
    const AVCodecContext* ctx = encoder.context();
    EXPECT_EQ(ctx->width, 160);
    EXPECT_EQ(ctx->height, 96);
    EXPECT_EQ(ctx->time_base.num, 1);
    EXPECT_EQ(ctx->time_base.den, 1'000'000);
    EXPECT_EQ(ctx->framerate.num, 30);
    EXPECT_EQ(ctx->framerate.den, 1);
    EXPECT_EQ(ctx->gop_size, 1 << 30);
    EXPECT_EQ(ctx->max_b_frames, 0);
    EXPECT_EQ(ctx->pix_fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(encoder.frame()->format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(ctx->bit_rate, 4'000'000);
    EXPECT_EQ(ctx->thread_count, defaults->thread_count);
    EXPECT_EQ(ctx->rc_max_rate, defaults->rc_max_rate);
    EXPECT_EQ(ctx->rc_buffer_size, defaults->rc_buffer_size);
    for (const char* key : {"preset", "tune", "profile"}) {
        EXPECT_EQ(private_option(ctx, key), private_option(defaults, key)) << key;
    }
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{
                  "Hardware encoder initialized: libx264 160x96 @ 30 fps, 4000 kbps"});
    EXPECT_EQ(log.entries()[0].level, spdlog::level::info);
    avcodec_free_context(&defaults);
}

TEST_P(HwEncoderOutsideTables, SetBitrateChangesOnlyTheTargetRate) {
    HwEncoder encoder("libx264");
    ASSERT_TRUE(encoder.initialize(kWidth, kHeight, 30, 4000, GetParam()));
    const int64_t max_rate = encoder.context()->rc_max_rate;
    const int buffer = encoder.context()->rc_buffer_size;
    test::LogCapture log;
    encoder.set_bitrate(2500);
    EXPECT_EQ(encoder.context()->bit_rate, 2'500'000);
    EXPECT_EQ(encoder.context()->rc_max_rate, max_rate);
    EXPECT_EQ(encoder.context()->rc_buffer_size, buffer);
    EXPECT_TRUE(log.messages().empty());

    encoder.shutdown();
    encoder.shutdown();
    EXPECT_EQ(encoder.context(), nullptr);
    encoder.set_bitrate(1000);  // not open: nothing to change
    EXPECT_EQ(encoder.name(), "libx264");
}

INSTANTIATE_TEST_SUITE_P(HwEncoder, HwEncoderOutsideTables,
                         testing::Values(EncodeMode::LowLatency, EncodeMode::Video),
                         [](const auto& info) {
                             return info.param == EncodeMode::Video ? "video" : "low_latency";
                         });

}  // namespace
