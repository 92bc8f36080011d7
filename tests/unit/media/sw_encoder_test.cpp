// SwEncoder's settings as the open codec context reads them back, and its failure paths.
#include "media/sw_encoder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <climits>
#include <functional>

#include "h264_support.h"
#include "support/log_capture.h"

namespace {

using media_test::Pattern;
using media_test::private_option;

constexpr uint32_t kWidth = 160;
constexpr uint32_t kHeight = 96;

struct ModeCase {
    const char* label;
    EncodeMode mode;
    const char* preset;
    const char* tune;
    const char* crf;  // the quality the rate control aims at, up to the peak rate
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.label;
}

const ModeCase kModeCases[] = {
    {"low_latency", EncodeMode::LowLatency, "ultrafast", "zerolatency", "26.000000"},
    {"video", EncodeMode::Video, "veryfast", "", "23.000000"},
    {"mode_2", static_cast<EncodeMode>(2), "ultrafast", "zerolatency", "26.000000"},
    {"mode_7", static_cast<EncodeMode>(7), "ultrafast", "zerolatency", "26.000000"},
};

class SwEncoderModes : public testing::TestWithParam<ModeCase> {};

TEST_P(SwEncoderModes, OpensWithTheModesSettings) {
    test::LogCapture log;
    SwEncoder encoder;
    ASSERT_TRUE(encoder.initialize(kWidth, kHeight, 30, 4000, GetParam().mode));
    const AVCodecContext* ctx = encoder.context();
    ASSERT_NE(ctx, nullptr);

    EXPECT_STREQ(ctx->codec->name, "libx264");
    EXPECT_EQ(ctx->width, 160);
    EXPECT_EQ(ctx->height, 96);
    // Stamps in microseconds; key frames where the encoder's owner puts them (every 60 new
    // pictures, not counted here), none of x264's own.
    EXPECT_EQ(ctx->time_base.num, 1);
    EXPECT_EQ(ctx->time_base.den, 1'000'000);
    EXPECT_EQ(ctx->framerate.num, 30);
    EXPECT_EQ(ctx->framerate.den, 1);
    EXPECT_EQ(ctx->gop_size, 1 << 30);
    EXPECT_EQ(ctx->max_b_frames, 0);
    EXPECT_EQ(ctx->thread_count, 4);
    EXPECT_EQ(ctx->pix_fmt, AV_PIX_FMT_YUV420P);
    // The target rate is the peak rate too, with one second of it buffered, in every mode.
    EXPECT_EQ(ctx->bit_rate, 4'000'000);
    EXPECT_EQ(ctx->rc_max_rate, 4'000'000);
    EXPECT_EQ(ctx->rc_buffer_size, 4'000'000);

    EXPECT_EQ(private_option(ctx, "preset"), GetParam().preset);
    EXPECT_EQ(private_option(ctx, "tune"), GetParam().tune);
    EXPECT_EQ(private_option(ctx, "profile"), "baseline");
    EXPECT_EQ(private_option(ctx, "crf"), GetParam().crf);

    ASSERT_NE(encoder.frame(), nullptr);
    EXPECT_EQ(encoder.frame()->format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Software encoder initialized: 160x96 @ 30 fps, 4000 kbps"});
    EXPECT_EQ(log.entries()[0].level, spdlog::level::info);
}

TEST_P(SwEncoderModes, SetBitrateMovesTheTargetAndThePeakRate) {
    SwEncoder encoder;
    ASSERT_TRUE(encoder.initialize(kWidth, kHeight, 30, 4000, GetParam().mode));
    test::LogCapture log;
    encoder.set_bitrate(2500);
    EXPECT_EQ(encoder.context()->bit_rate, 2'500'000);
    EXPECT_EQ(encoder.context()->rc_max_rate, 2'500'000);
    EXPECT_EQ(encoder.context()->rc_buffer_size, 2'500'000);
    EXPECT_TRUE(log.messages().empty());

    // Frames go on being encoded at the new rate without a reopen or a failure.
    Pattern pattern(kWidth, kHeight);
    const auto calls = media_test::encode_pattern(encoder, pattern, 30);
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.result; }));
    EXPECT_TRUE(log.messages().empty());
}

// Average bytes per frame of `count` frames of noise, which no rate compresses well.
double noise_bytes_per_frame(IEncoder& encoder, uint32_t count, uint32_t& seed) {
    std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 4);
    std::vector<uint8_t> out;
    size_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        for (auto& byte : frame) {
            seed = seed * 1664525u + 1013904223u;
            byte = static_cast<uint8_t>(seed >> 24);
        }
        bool keyframe = false;
        if (encoder.encode(frame.data(), kWidth * 4, out, keyframe)) {
            total += out.size();
        }
    }
    return double(total) / count;
}

TEST_P(SwEncoderModes, NewRateReachesTheRunningStream) {
    // A viewer's bitrate request must change what the open encoder produces, in every mode.
    SwEncoder encoder(media_test::frame_clock(30));
    ASSERT_TRUE(encoder.initialize(kWidth, kHeight, 30, 2000, GetParam().mode));
    uint32_t seed = 7;
    const double high = noise_bytes_per_frame(encoder, 45, seed);
    encoder.set_bitrate(200);
    noise_bytes_per_frame(encoder, 45, seed);  // the one-second buffer drains meanwhile
    const double low = noise_bytes_per_frame(encoder, 45, seed);
    EXPECT_LT(low, high / 3) << "high " << high << " bytes/frame, low " << low;
}

// A still picture encoded again and again is refined until the rate control takes it for good
// enough; from then on a repeat is next to nothing, and the encoder says so. A change that
// takes a good part of the rate is no settled picture.
TEST_P(SwEncoderModes, SettlesOnAStillPictureNotOnAChange) {
    SwEncoder encoder(media_test::frame_clock(30));
    ASSERT_TRUE(encoder.initialize(kWidth, kHeight, 30, 1000, GetParam().mode));
    Pattern pattern(kWidth, kHeight);
    std::vector<uint8_t> out;
    bool key = false;
    const auto first = pattern.frame(0);
    encoder.encode(first.data(), 4 * kWidth, out, key);
    int repeats = 0;
    while (!encoder.settled() && repeats < 120) {
        encoder.encode_again(out, key);
        ++repeats;
    }
    ASSERT_TRUE(encoder.settled()) << "not settled after " << repeats << " repeats";
    // A frame's share of 1000 kbit/s at 30 fps is about 4 kB.
    encoder.encode_again(out, key);
    EXPECT_LT(out.size(), 520u);
    EXPECT_TRUE(encoder.settled());

    // Noise, which no rate compresses well.
    std::vector<uint8_t> noise(size_t(kWidth) * kHeight * 4);
    uint32_t seed = 3;
    for (auto& byte : noise) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(seed >> 24);
    }
    for (int i = 0; i < 20 && encoder.settled(); ++i) {
        encoder.encode(noise.data(), 4 * kWidth, out, key);
    }
    EXPECT_FALSE(encoder.settled());
}

INSTANTIATE_TEST_SUITE_P(SwEncoder, SwEncoderModes, testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(SwEncoder, RateBeyondTheBufferFieldSaturatesIt) {
    // 3 Gbit/s in bits does not fit the library's 32-bit buffer size.
    SwEncoder encoder;
    encoder.initialize(kWidth, kHeight, 30, 3'000'000, EncodeMode::Video);
    ASSERT_NE(encoder.context(), nullptr);
    EXPECT_EQ(encoder.context()->rc_max_rate, 3'000'000'000);
    EXPECT_EQ(encoder.context()->rc_buffer_size, INT_MAX);
}

TEST(SwEncoder, ZeroFrameRateFailsToOpen) {
    test::LogCapture log;
    SwEncoder encoder;
    EXPECT_FALSE(encoder.initialize(kWidth, kHeight, 0, 4000, EncodeMode::LowLatency));
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].level, spdlog::level::err);
    // In the library's words, not its bare code.
    EXPECT_EQ(log.messages()[0], "Failed to open codec: Invalid argument");
    // The context stays until shutdown.
    EXPECT_NE(encoder.context(), nullptr);
    encoder.shutdown();
    EXPECT_EQ(encoder.context(), nullptr);
}

// An encoder that is not open leaves the caller's output and flag as they were.
struct ClosedCase {
    const char* label;
    std::function<void(SwEncoder&)> prepare;
};

void PrintTo(const ClosedCase& c, std::ostream* os) {
    *os << c.label;
}

const ClosedCase kClosedCases[] = {
    {"never_initialized", [](SwEncoder&) {}},
    {"failed_initialize",
     [](SwEncoder& e) { EXPECT_FALSE(e.initialize(kWidth, kHeight, 0, 4000, EncodeMode::Video)); }},
    {"shut_down",
     [](SwEncoder& e) {
         EXPECT_TRUE(e.initialize(kWidth, kHeight, 30, 4000, EncodeMode::LowLatency));
         e.shutdown();
     }},
    {"shut_down_twice",
     [](SwEncoder& e) {
         EXPECT_TRUE(e.initialize(kWidth, kHeight, 30, 4000, EncodeMode::LowLatency));
         e.shutdown();
         e.shutdown();
     }},
};

class SwEncoderClosed : public testing::TestWithParam<ClosedCase> {};

TEST_P(SwEncoderClosed, EncodeReturnsFalseAndTouchesNothing) {
    SwEncoder encoder;
    GetParam().prepare(encoder);
    Pattern pattern(kWidth, kHeight);
    const auto bgra = pattern.frame(0);
    std::vector<uint8_t> out{9, 8, 7};
    bool key = true;
    test::LogCapture log;
    EXPECT_FALSE(encoder.encode(bgra.data(), 4 * kWidth, out, key));
    EXPECT_FALSE(encoder.encode_again(out, key));
    EXPECT_FALSE(encoder.drain(out, key));
    EXPECT_EQ(out, (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_TRUE(key);
    encoder.set_bitrate(2500);  // nothing to change, nothing to fail
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(encoder.name(), "x264 (software)");
}

INSTANTIATE_TEST_SUITE_P(SwEncoder, SwEncoderClosed, testing::ValuesIn(kClosedCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(SwEncoder, NameIsTheSameOpen) {
    SwEncoder encoder;
    ASSERT_TRUE(encoder.initialize(kWidth, kHeight, 30, 4000, EncodeMode::Video));
    EXPECT_EQ(encoder.name(), "x264 (software)");
}

TEST(SwEncoder, HeldBackFrameGivesFalseWithEmptyOutput) {
    // The video tuning looks ahead and runs frame threads, so the first frame stays inside.
    SwEncoder encoder;
    ASSERT_TRUE(encoder.initialize(kWidth, kHeight, 30, 4000, EncodeMode::Video));
    Pattern pattern(kWidth, kHeight);
    const auto bgra = pattern.frame(0);
    std::vector<uint8_t> out{1, 2, 3};
    out.reserve(4096);
    const auto* storage = out.data();
    bool key = true;
    EXPECT_FALSE(encoder.encode(bgra.data(), 4 * kWidth, out, key));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(key);
    EXPECT_EQ(out.data(), storage) << "the caller's capacity is kept";
}

// Frames held back are what came in and has not come out: none in the low-latency tuning, a
// look-ahead's worth in the video tuning, and the count never drifts while frames go through.
TEST_P(SwEncoderModes, HeldFramesCountWhatHasNotComeOut) {
    SwEncoder encoder;
    ASSERT_TRUE(encoder.initialize(kWidth, kHeight, 30, 4000, GetParam().mode));
    EXPECT_EQ(encoder.held_frames(), 0u);
    Pattern pattern(kWidth, kHeight);
    uint32_t in = 0;
    uint32_t out_count = 0;
    uint32_t most = 0;
    for (uint32_t i = 0; i < 40; ++i) {
        const auto bgra = pattern.frame(i);
        std::vector<uint8_t> out;
        bool key = false;
        ++in;
        out_count += encoder.encode(bgra.data(), 4 * kWidth, out, key) ? 1 : 0;
        ASSERT_EQ(encoder.held_frames(), in - out_count) << "frame " << i;
        most = std::max(most, encoder.held_frames());
    }
    if (GetParam().mode == EncodeMode::Video) {
        EXPECT_GT(most, 0u);
        EXPECT_LT(most, 40u) << "frames must come out while more go in";
    } else {
        EXPECT_EQ(most, 0u);
    }
}

// x264 refuses 4:2:0 pictures of an odd width or height: the encoder opens at the largest even
// size within the frames and leaves their last column or row out. Each frame is exactly
// height x stride bytes, so a read past its end shows under ASan.
struct OddSizeCase {
    uint32_t width;
    uint32_t height;
};

class SwEncoderOddSize : public testing::TestWithParam<OddSizeCase> {};

TEST_P(SwEncoderOddSize, EncodesTheLargestEvenPictureWithin) {
    const auto [width, height] = GetParam();
    const uint32_t even_width = width & ~1u;
    const uint32_t even_height = height & ~1u;
    test::LogCapture log;
    SwEncoder encoder;
    ASSERT_TRUE(encoder.initialize(width, height, 30, 2000, EncodeMode::LowLatency));
    EXPECT_EQ(encoded_size(width), even_width);
    EXPECT_EQ(encoded_size(height), even_height);
    ASSERT_NE(encoder.context(), nullptr);
    EXPECT_EQ(encoder.context()->width, static_cast<int>(even_width));
    EXPECT_EQ(encoder.context()->height, static_cast<int>(even_height));
    EXPECT_EQ(log.messages().back(), "Software encoder initialized: " + std::to_string(even_width) +
                                         "x" + std::to_string(even_height) +
                                         " @ 30 fps, 2000 kbps");

    // The odd frame is the even pattern with a last column and row of another colour.
    Pattern pattern(even_width, even_height);
    const auto even = pattern.frame(0);
    const uint32_t stride = 4 * width;
    std::vector<uint8_t> odd(static_cast<size_t>(stride) * height, 0xFF);
    for (uint32_t y = 0; y < even_height; ++y) {
        std::copy_n(&even[size_t(y) * 4 * even_width], 4 * even_width, &odd[size_t(y) * stride]);
    }
    std::vector<uint8_t> out;
    bool key = false;
    ASSERT_TRUE(encoder.encode(odd.data(), stride, out, key));
    EXPECT_TRUE(key);
    media_test::Decoder decoder;
    const auto pictures = decoder.decode(out);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, even_width);
    EXPECT_EQ(pictures[0].height, even_height);
    for (const auto& probe : pattern.probes(0)) {
        const auto want = pattern.colour_at(0, probe.x, probe.y);
        const auto got = pictures[0].colour_at(probe.x, probe.y);
        EXPECT_NEAR(got.r, want.r, 12) << probe.x << "," << probe.y;
        EXPECT_NEAR(got.g, want.g, 12) << probe.x << "," << probe.y;
        EXPECT_NEAR(got.b, want.b, 12) << probe.x << "," << probe.y;
    }
}

INSTANTIATE_TEST_SUITE_P(SwEncoder, SwEncoderOddSize,
                         testing::Values(OddSizeCase{1023, 767}, OddSizeCase{161, 96},
                                         OddSizeCase{160, 97}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

// Rows with padding: only the first 4 x width bytes of each row are picture. The padded
// frame is exactly height x stride bytes, so a read past its end shows under ASan.
class SwEncoderStride : public testing::TestWithParam<uint32_t> {};

TEST_P(SwEncoderStride, PaddedRowsEncodeLikeTightOnes) {
    const uint32_t stride = 4 * kWidth + GetParam();
    Pattern pattern(kWidth, kHeight);
    SwEncoder tight;
    SwEncoder padded;
    ASSERT_TRUE(tight.initialize(kWidth, kHeight, 30, 1000, EncodeMode::LowLatency));
    ASSERT_TRUE(padded.initialize(kWidth, kHeight, 30, 1000, EncodeMode::LowLatency));
    for (uint32_t i = 0; i < 4; ++i) {
        const auto a = pattern.frame(i);
        const auto b = pattern.frame(i, stride, 0xA5);
        ASSERT_EQ(b.size(), static_cast<size_t>(stride) * kHeight);
        std::vector<uint8_t> out_a;
        std::vector<uint8_t> out_b;
        bool key_a = false;
        bool key_b = false;
        ASSERT_TRUE(tight.encode(a.data(), 4 * kWidth, out_a, key_a));
        ASSERT_TRUE(padded.encode(b.data(), stride, out_b, key_b));
        EXPECT_EQ(out_a, out_b) << "frame " << i;
        EXPECT_EQ(key_a, key_b);
    }
}

INSTANTIATE_TEST_SUITE_P(SwEncoder, SwEncoderStride, testing::Values(4u, 13u, 256u));

}  // namespace
