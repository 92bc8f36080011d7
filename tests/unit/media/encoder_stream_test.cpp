// What both H.264 encoders put out, decoded with FFmpeg's own decoder: the picture, the
// Annex-B framing, key frames and the presentation counter.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <functional>
#include <memory>

#include "h264_support.h"
#include "media/hw_encoder.h"
#include "media/sw_encoder.h"
#include "support/log_capture.h"
#include "yuv_support.h"

namespace {

using media_test::Call;
using media_test::Decoder;
using media_test::Pattern;
using media_test::Picture;

constexpr uint32_t kWidth = 160;
constexpr uint32_t kHeight = 96;
constexpr uint32_t kFps = 10;  // key frames at least every 20 frames
constexpr uint32_t kKbps = 300;
// Enough frames for the deepest pipeline here (FFmpeg's default x264 settings: a 40-frame
// look-ahead plus one frame per thread) to put out a few key-frame intervals.
constexpr uint32_t kFrames = 100;

// Luma PSNR against the encoder's own input plane, so that only the codec's loss counts. On
// this pattern x264 stays above 55 dB in every mode here, while the same picture one row or one
// pixel off scores about 28 and 24 dB and the neighbouring frame (a lost or repeated frame)
// 23 to 27 dB. 45 dB keeps a wide margin on both sides.
constexpr double kMinPsnr = 45.0;
// Per colour channel, on flat regions away from every edge: the round trip through limited-range
// YUV and the codec moves a channel by a few steps; a swapped channel moves it by over 200.
constexpr int kColourTolerance = 20;

struct StreamCase {
    const char* label;
    std::function<std::unique_ptr<IEncoder>()> make;
    EncodeMode mode;
    bool one_packet_per_frame;  // zero-latency tuning: nothing is held back
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.label;
}

const StreamCase kStreamCases[] = {
    {"x264_low_latency", [] { return std::make_unique<SwEncoder>(media_test::frame_clock(kFps)); },
     EncodeMode::LowLatency, true},
    {"x264_mode_2_as_low_latency",
     [] { return std::make_unique<SwEncoder>(media_test::frame_clock(kFps)); },
     static_cast<EncodeMode>(2), true},
    {"x264_video", [] { return std::make_unique<SwEncoder>(media_test::frame_clock(kFps)); },
     EncodeMode::Video, false},
    {"named_libx264_low_latency",
     [] { return std::make_unique<HwEncoder>("libx264", media_test::frame_clock(kFps)); },
     EncodeMode::LowLatency, false},
    {"named_libx264_video",
     [] { return std::make_unique<HwEncoder>("libx264", media_test::frame_clock(kFps)); },
     EncodeMode::Video, false},
};

class EncoderStream : public testing::TestWithParam<StreamCase> {
  protected:
    void SetUp() override {
        encoder_ = GetParam().make();
        ASSERT_TRUE(encoder_->initialize(kWidth, kHeight, kFps, kKbps, GetParam().mode));
        calls_ = media_test::encode_pattern(*encoder_, pattern_, kFrames);
        // Each call's output decoded on its own: the pictures it completes, in order.
        for (const auto& call : calls_) {
            per_call_.push_back(decoder_.decode(call.out));
            for (auto& picture : per_call_.back()) {
                pictures_.push_back(std::move(picture));
            }
        }
    }

    Pattern pattern_{kWidth, kHeight};
    std::unique_ptr<IEncoder> encoder_;
    Decoder decoder_;
    std::vector<Call> calls_;
    std::vector<std::vector<Picture>> per_call_;
    std::vector<Picture> pictures_;
};

TEST_P(EncoderStream, ResultTellsWhetherBytesCameOut) {
    for (size_t i = 0; i < calls_.size(); ++i) {
        EXPECT_EQ(calls_[i].result, !calls_[i].out.empty()) << "call " << i;
        if (GetParam().one_packet_per_frame) {
            EXPECT_TRUE(calls_[i].result) << "call " << i;
            EXPECT_EQ(per_call_[i].size(), 1u) << "call " << i;
        }
    }
    // Frames are never dropped or reordered, only held back: what came out is a prefix.
    EXPECT_GE(pictures_.size(), kFrames / 3);
    EXPECT_LE(pictures_.size(), kFrames);
}

TEST_P(EncoderStream, DecodesToTheSourcePicture) {
    ASSERT_FALSE(pictures_.empty());
    for (uint32_t i = 0; i < pictures_.size(); ++i) {
        const Picture& picture = pictures_[i];
        ASSERT_EQ(picture.width, kWidth);
        ASSERT_EQ(picture.height, kHeight);
        const auto source = pattern_.frame(i);
        const double db =
            media_test::psnr(picture.luma, media_test::reference_luma(source, kWidth, kHeight));
        EXPECT_GE(db, kMinPsnr) << "frame " << i;
        for (const auto& probe : pattern_.probes(i)) {
            const auto want = pattern_.colour_at(i, probe.x, probe.y);
            const auto got = picture.colour_at(probe.x, probe.y);
            EXPECT_NEAR(got.r, want.r, kColourTolerance) << "frame " << i << " at " << probe.x;
            EXPECT_NEAR(got.g, want.g, kColourTolerance) << "frame " << i << " at " << probe.x;
            EXPECT_NEAR(got.b, want.b, kColourTolerance) << "frame " << i << " at " << probe.x;
        }
    }
}

TEST_P(EncoderStream, ParameterSetsTravelInTheStreamAheadOfKeyFrames) {
    const AVCodecContext* ctx = media_test::context_of(*encoder_);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->flags & AV_CODEC_FLAG_GLOBAL_HEADER, 0);
    EXPECT_EQ(ctx->extradata_size, 0);

    bool first = true;
    for (size_t i = 0; i < calls_.size(); ++i) {
        if (calls_[i].out.empty()) {
            continue;
        }
        const auto types = media_test::nal_types(calls_[i].out);
        ASSERT_FALSE(types.empty()) << "call " << i << " does not start with a start code";
        const auto idr = std::find(types.begin(), types.end(), 5);
        const bool has_idr = idr != types.end();
        EXPECT_EQ(calls_[i].is_keyframe, has_idr) << "call " << i;
        if (has_idr) {
            EXPECT_NE(std::find(types.begin(), idr, 7), idr) << "no SPS ahead, call " << i;
            EXPECT_NE(std::find(types.begin(), idr, 8), idr) << "no PPS ahead, call " << i;
        }
        if (first) {
            EXPECT_TRUE(has_idr) << "the stream starts without a key frame";
            first = false;
        }
    }
}

TEST_P(EncoderStream, KeyFramesAtTheStartAndAtLeastEveryTwoSeconds) {
    ASSERT_FALSE(pictures_.empty());
    EXPECT_TRUE(pictures_.front().key_frame);
    size_t last_key = 0;
    size_t keys = 0;
    for (size_t i = 0; i < pictures_.size(); ++i) {
        if (pictures_[i].key_frame) {
            EXPECT_LE(i - last_key, 2 * kFps) << "frame " << i;
            last_key = i;
            ++keys;
        }
    }
    EXPECT_LE(pictures_.size() - last_key, 2 * kFps);
    EXPECT_GE(keys, pictures_.size() / (2 * kFps));

    // The caller's flag says whether the call carried a key frame.
    for (size_t i = 0; i < calls_.size(); ++i) {
        const bool any_key = std::any_of(per_call_[i].begin(), per_call_[i].end(),
                                         [](const Picture& p) { return p.key_frame; });
        EXPECT_EQ(calls_[i].is_keyframe, any_key) << "call " << i;
    }
}

// The stamps are the clock's microseconds since the encoder's first picture, each at least one
// more than the one before: a rate control that reads them sees the time between pictures,
// however many went in.
TEST_P(EncoderStream, StampsAreMicrosecondsOfTheClock) {
    using namespace std::chrono_literals;
    const std::chrono::steady_clock::time_point start(5s);
    const std::vector<std::chrono::steady_clock::time_point> readings{
        start, start + 40ms, start + 40ms, start + 40ms, start + 3s};
    size_t reading = 0;
    auto clock = [&] { return readings.at(reading++); };
    std::unique_ptr<IEncoder> encoder;
    if (std::string(GetParam().label).rfind("x264", 0) == 0) {
        encoder = std::make_unique<SwEncoder>(clock);
    } else {
        encoder = std::make_unique<HwEncoder>("libx264", clock);
    }
    ASSERT_TRUE(encoder->initialize(kWidth, kHeight, kFps, kKbps, GetParam().mode));
    std::vector<uint8_t> out;
    bool key = false;
    std::vector<int64_t> stamps;
    for (uint32_t i = 0; i < readings.size(); ++i) {
        const auto bgra = pattern_.frame(i);
        if (i == 3) {
            encoder->encode_again(out, key);  // a repeat is stamped the same way
        } else {
            encoder->encode(bgra.data(), 4 * kWidth, out, key);
        }
        stamps.push_back(media_test::frame_of(*encoder)->pts);
    }
    EXPECT_EQ(stamps, (std::vector<int64_t>{0, 40'000, 40'001, 40'002, 3'000'000}));
}

INSTANTIATE_TEST_SUITE_P(Encoders, EncoderStream, testing::ValuesIn(kStreamCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A key frame asked for between two periodic ones: the frame that goes in next comes out as an
// IDR picture with the parameter sets ahead of it, also through a look-ahead that holds it back
// for a while, and only that frame. A viewer that joins then can decode from it on its own.
class EncoderKeyFrameRequest : public testing::TestWithParam<StreamCase> {};

TEST_P(EncoderKeyFrameRequest, NextFrameComesOutAsAKeyFrame) {
    constexpr uint32_t kAsked = 25;  // periodic key frames come at 0, 20, 40, ...
    auto encoder = GetParam().make();
    ASSERT_TRUE(encoder->initialize(kWidth, kHeight, kFps, kKbps, GetParam().mode));
    Pattern pattern(kWidth, kHeight);
    Decoder decoder;
    std::vector<Picture> pictures;
    std::unique_ptr<Decoder> joined;  // starts with the call that carries the asked frame
    for (uint32_t i = 0; i < kFrames && pictures.size() <= kAsked + 5; ++i) {
        if (i == kAsked) {
            encoder->request_key_frame();
        }
        const auto bgra = pattern.frame(i);
        Call call;
        call.result = encoder->encode(bgra.data(), 4 * kWidth, call.out, call.is_keyframe);
        const size_t first = pictures.size();
        for (auto& picture : decoder.decode(call.out)) {
            pictures.push_back(std::move(picture));
        }
        if (first <= kAsked && kAsked < pictures.size()) {
            EXPECT_TRUE(call.is_keyframe);
            const auto types = media_test::nal_types(call.out);
            const auto idr = std::find(types.begin(), types.end(), 5);
            ASSERT_NE(idr, types.end()) << "no IDR picture";
            EXPECT_NE(std::find(types.begin(), idr, 7), idr) << "no SPS ahead";
            EXPECT_NE(std::find(types.begin(), idr, 8), idr) << "no PPS ahead";
            joined = std::make_unique<Decoder>();
            const auto seen = joined->decode(call.out);
            ASSERT_FALSE(seen.empty());
            EXPECT_TRUE(seen.back().key_frame);
        }
    }
    ASSERT_GT(pictures.size(), kAsked + 5) << "the asked frame never came out";
    for (uint32_t i = 21; i <= kAsked + 5; ++i) {
        EXPECT_EQ(pictures[i].key_frame, i == kAsked) << "frame " << i;
    }
    EXPECT_NE(joined, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Encoders, EncoderKeyFrameRequest, testing::ValuesIn(kStreamCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A still screen's picture encoded again: the repeats decode to that picture, never bring a
// periodic key frame (which would throw the refinement away), yet bring one when asked; the
// periodic key frames count only new pictures.
class EncoderRepeats : public testing::TestWithParam<StreamCase> {
  protected:
    void SetUp() override {
        encoder_ = GetParam().make();
        ASSERT_TRUE(encoder_->initialize(kWidth, kHeight, kFps, kKbps, GetParam().mode));
    }

    // Encodes new pictures `first` .. `first + count - 1` of the pattern, or repeats.
    void feed(uint32_t first, uint32_t count, bool repeat) {
        for (uint32_t i = first; i < first + count; ++i) {
            Call call;
            if (repeat) {
                call.result = encoder_->encode_again(call.out, call.is_keyframe);
            } else {
                const auto bgra = pattern_.frame(i);
                call.result = encoder_->encode(bgra.data(), 4 * kWidth, call.out, call.is_keyframe);
            }
            for (auto& picture : decoder_.decode(call.out)) {
                pictures_.push_back(std::move(picture));
            }
        }
    }

    // Lets out what the encoder holds back, by repeats as the stream loop does.
    void push_out(uint32_t new_pictures) {
        for (int i = 0; i < 100 && pictures_.size() < new_pictures; ++i) {
            feed(0, 1, true);
        }
    }

    Pattern pattern_{kWidth, kHeight};
    std::unique_ptr<IEncoder> encoder_;
    Decoder decoder_;
    std::vector<Picture> pictures_;
};

TEST_P(EncoderRepeats, RepeatsDecodeToTheLastPictureAndBringNoPeriodicKeyFrame) {
    feed(0, 3, false);
    feed(0, 6 * kFps, true);  // three key-frame periods of repeats
    push_out(3 + 6 * kFps);
    ASSERT_GE(pictures_.size(), 3 + 6 * kFps);
    const auto last = media_test::reference_luma(pattern_.frame(2), kWidth, kHeight);
    for (size_t i = 3; i < pictures_.size(); ++i) {
        EXPECT_FALSE(pictures_[i].key_frame) << "picture " << i;
        EXPECT_GE(media_test::psnr(pictures_[i].luma, last), kMinPsnr) << "picture " << i;
    }
    // A key frame asked for comes with the next repeat.
    const size_t before = pictures_.size();
    encoder_->request_key_frame();
    feed(0, 1, true);
    push_out(pictures_.size() + encoder_->held_frames());
    ASSERT_GT(pictures_.size(), before);
    size_t keys = 0;
    for (size_t i = before; i < pictures_.size(); ++i) {
        keys += pictures_[i].key_frame ? 1 : 0;
    }
    EXPECT_EQ(keys, 1u);
}

TEST_P(EncoderRepeats, PeriodicKeyFramesCountNewPicturesOnly) {
    // New pictures 0 .. 4 * kFps - 1 with a burst of repeats after every one of them.
    for (uint32_t i = 0; i < 4 * kFps; ++i) {
        feed(i, 1, false);
        feed(i, 3, true);
    }
    push_out(16 * kFps);
    ASSERT_EQ(pictures_.size(), 16 * kFps) << "every new picture and every repeat";
    std::vector<uint32_t> key_pictures;
    for (uint32_t i = 0; i < pictures_.size(); ++i) {
        if (pictures_[i].key_frame) {
            key_pictures.push_back(i / 4);  // the new picture it belongs to
        }
    }
    EXPECT_EQ(key_pictures, (std::vector<uint32_t>{0, 2 * kFps})) << "every 2 x fps new ones";
}

TEST_P(EncoderRepeats, DrainLetsOutEveryHeldFrameInOrder) {
    feed(0, 30, false);
    const uint32_t held = encoder_->held_frames();
    EXPECT_EQ(pictures_.size() + held, 30u);
    std::vector<uint8_t> out;
    bool key = false;
    uint32_t drained = 0;
    while (encoder_->drain(out, key)) {
        ASSERT_LT(drained, 30u);
        ++drained;
        for (auto& picture : decoder_.decode(out)) {
            pictures_.push_back(std::move(picture));
        }
    }
    EXPECT_EQ(drained, held);
    EXPECT_EQ(encoder_->held_frames(), 0u);
    ASSERT_EQ(pictures_.size(), 30u);
    for (uint32_t i = 0; i < 30; ++i) {
        const auto source = media_test::reference_luma(pattern_.frame(i), kWidth, kHeight);
        EXPECT_GE(media_test::psnr(pictures_[i].luma, source), kMinPsnr) << "picture " << i;
    }
    EXPECT_FALSE(encoder_->drain(out, key)) << "drained it stays";
}

INSTANTIATE_TEST_SUITE_P(Encoders, EncoderRepeats, testing::ValuesIn(kStreamCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A frame the encoder refuses: drained to its end, it takes no more frames. Each encoder says
// so once, in the library's words, however many frames it then refuses, and neither touches
// the output.
struct RefusalCase {
    const char* label;
    std::function<std::unique_ptr<IEncoder>()> make;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.label;
}

class EncoderRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(EncoderRefusal, RefusedFrameLeavesTheOutputAlone) {
    auto encoder = GetParam().make();
    ASSERT_TRUE(encoder->initialize(kWidth, kHeight, kFps, kKbps, EncodeMode::LowLatency));
    Pattern pattern(kWidth, kHeight);
    const auto bgra = pattern.frame(0);
    std::vector<uint8_t> out;
    bool key = false;
    encoder->encode(bgra.data(), 4 * kWidth, out, key);

    // Put the open encoder into its end-of-stream state through the library itself.
    auto* ctx = const_cast<AVCodecContext*>(media_test::context_of(*encoder));
    ASSERT_EQ(avcodec_send_frame(ctx, nullptr), 0);

    test::LogCapture log;
    out = {1, 2, 3};
    key = true;
    EXPECT_FALSE(encoder->encode(bgra.data(), 4 * kWidth, out, key));
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(key);
    EXPECT_GT(media_test::frame_of(*encoder)->pts, 0) << "stamped all the same";
    for (int again = 0; again < 30; ++again) {
        EXPECT_FALSE(encoder->encode(bgra.data(), 4 * kWidth, out, key));
    }
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].level, spdlog::level::err);
    EXPECT_EQ(log.messages()[0], "Error sending frame to encoder: End of file");
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, EncoderRefusal,
    testing::Values(RefusalCase{"x264", [] { return std::make_unique<SwEncoder>(); }},
                    RefusalCase{"named_libx264",
                                [] { return std::make_unique<HwEncoder>("libx264"); }}),
    [](const auto& info) { return std::string(info.param.label); });

// The picture each encoder hands to its codec at 1080p, against BT.601 computed exactly: the
// converter's output, taken from the same rows the caller passed, padding and all.
struct PictureCase {
    const char* label;
    std::function<std::unique_ptr<IEncoder>()> make;
};

void PrintTo(const PictureCase& c, std::ostream* os) {
    *os << c.label;
}

class EncoderPicture : public testing::TestWithParam<PictureCase> {};

TEST_P(EncoderPicture, IsTheExactColourConversionOfTheFrame) {
    constexpr uint32_t kFullWidth = 1920;
    constexpr uint32_t kFullHeight = 1080;
    auto encoder = GetParam().make();
    ASSERT_TRUE(encoder->initialize(kFullWidth, kFullHeight, 30, 4000, EncodeMode::LowLatency));
    const auto picture = media_test::natural_image(kFullWidth, kFullHeight);
    const auto padded = media_test::with_stride(picture, 4 * kFullWidth + 52);
    std::vector<uint8_t> out;
    bool key = false;
    encoder->encode(padded.bytes.data(), padded.stride, out, key);

    const AVFrame* frame = media_test::frame_of(*encoder);
    ASSERT_NE(frame, nullptr);
    const auto got = media_test::planes_of(*frame);
    const auto want = media_test::exact_bt601(picture);
    EXPECT_GT(media_test::psnr(got.y, want.y), 45.0);
    EXPECT_GT(media_test::psnr(got.u, want.u), 45.0);
    EXPECT_GT(media_test::psnr(got.v, want.v), 45.0);
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, EncoderPicture,
    testing::Values(PictureCase{"x264", [] { return std::make_unique<SwEncoder>(); }},
                    PictureCase{"named_libx264",
                                [] { return std::make_unique<HwEncoder>("libx264"); }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
