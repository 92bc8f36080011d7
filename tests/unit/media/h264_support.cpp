/*
 * Provides the helpers the encoder tests run on: a synthetic BGRA pattern, a wrapper around
 * FFmpeg's H.264 decoder, and measuring tools. Pattern builds its background once in the
 * constructor. frame() copies those rows into a strided buffer and paints the moving square;
 * colour_at() and probes() place the square with the same square_x/square_y, so the expected
 * colours match what frame() drew. Decoder keeps the codec, packet, frame and a cached scaler in
 * Impl; each decode() sends one packet and collects every picture it releases. reference_luma,
 * psnr, nal_types and frame_clock serve the quality, stream and timing checks.
 */
#include "h264_support.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <limits>

#include "media/bgra_converter.h"
#include "media/ffmpeg_encode.h"
#include "media/hw_encoder.h"
#include "media/sw_encoder.h"

// Any mode but Video prints as low-latency with its raw number, so a cast value of 2 shows as
// "low-latency (2)".
void PrintTo(EncodeMode mode, std::ostream* os) {
    *os << (mode == EncodeMode::Video ? "video" : "low-latency") << " (" << static_cast<int>(mode)
        << ")";
}

namespace media_test {

namespace {

// libx264 writes a few information lines for every encoder opened, and these tests open many;
// warnings and errors still show.
const bool g_quiet_codecs = [] {
    // Called once at static initialisation through the lambda; the level is global to FFmpeg
    // logging in the whole test binary.
    av_log_set_level(AV_LOG_WARNING);
    return true;
}();

constexpr Rgb kBlocks[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
constexpr Rgb kSquare{240, 220, 40};
constexpr uint32_t kSquareSize = 32;

// Moves 8 pixels per frame and wraps modulo width - kSquareSize, so the square never crosses the
// right edge. With width 160 the modulus is 128: frame 20 gives 160 % 128 = 32. Needs width
// greater than kSquareSize.
uint32_t square_x(uint32_t index, uint32_t width) {
    return (8 * index) % (width - kSquareSize);
}
// Centres the square in the bottom half: height 96 gives 48 + (48 - 32) / 2 = 56, so rows 56 to
// 87.
uint32_t square_y(uint32_t height) {
    return height / 2 + (height / 2 - kSquareSize) / 2;
}

// Drops a plane's linesize padding by copying only row_bytes from each row; linesize may be larger
// than row_bytes.
std::vector<uint8_t> tight_plane(const uint8_t* data, int linesize, uint32_t row_bytes,
                                 uint32_t rows) {
    std::vector<uint8_t> plane(static_cast<size_t>(row_bytes) * rows);
    for (uint32_t y = 0; y < rows; ++y) {
        std::copy_n(data + static_cast<ptrdiff_t>(y) * linesize, row_bytes,
                    plane.begin() + static_cast<ptrdiff_t>(y) * row_bytes);
    }
    return plane;
}

}  // namespace

const AVCodecContext* context_of(const IEncoder& encoder) {
    if (auto* sw = dynamic_cast<const SwEncoder*>(&encoder)) {
        return sw->context();
    }
    if (auto* hw = dynamic_cast<const HwEncoder*>(&encoder)) {
        return hw->context();
    }
    return nullptr;
}

const AVFrame* frame_of(const IEncoder& encoder) {
    if (auto* sw = dynamic_cast<const SwEncoder*>(&encoder)) {
        return sw->frame();
    }
    if (auto* hw = dynamic_cast<const HwEncoder*>(&encoder)) {
        return hw->frame();
    }
    return nullptr;
}

// av_opt_get hands back an allocated string, which is copied and then released with av_free. A
// missing option records a non-fatal test failure and yields "".
std::string private_option(const AVCodecContext* ctx, const char* key) {
    uint8_t* value = nullptr;
    if (!ctx || av_opt_get(ctx->priv_data, key, 0, &value) < 0) {
        ADD_FAILURE() << "no private option " << key;
        return {};
    }
    std::string text = value ? reinterpret_cast<char*>(value) : "";
    av_free(value);
    return text;
}

Pattern::Pattern(uint32_t width, uint32_t height) : width_(width), height_(height) {
    // Everything but the square, once: frames are then row copies plus the square.
    background_.resize(static_cast<size_t>(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const Rgb c = background_at(x, y);
            uint8_t* p = background_.data() + (static_cast<size_t>(y) * width + x) * 4;
            // Stored in BGRA byte order, fully opaque, as frame() copies it.
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
            p[3] = 255;
        }
    }
}

Rgb Pattern::background_at(uint32_t x, uint32_t y) const {
    if (y < height_ / 2) {
        // x * 4 / width picks the quarter: x = 40 at width 160 gives block 1, green.
        return kBlocks[std::min<uint32_t>(x * 4 / width_, 3)];
    }
    // A smooth two-way gradient: every pixel of it differs from its neighbours a little.
    const uint32_t row = y - height_ / 2;
    // Red and green each run from 40 up to just under 200, and blue stays at 90. Rows count from
    // the middle, and height - height / 2 covers odd heights.
    return {static_cast<uint8_t>(40 + x * 160 / width_),
            static_cast<uint8_t>(40 + row * 160 / (height_ - height_ / 2)), 90};
}

Rgb Pattern::colour_at(uint32_t index, uint32_t x, uint32_t y) const {
    const uint32_t sx = square_x(index, width_);
    const uint32_t sy = square_y(height_);
    // Half-open ranges, the same ones frame() paints.
    if (x >= sx && x < sx + kSquareSize && y >= sy && y < sy + kSquareSize) {
        return kSquare;
    }
    return background_at(x, y);
}

std::vector<uint8_t> Pattern::frame(uint32_t index, uint32_t stride, uint8_t padding) const {
    // The whole buffer starts as padding. Each row's first 4 x width bytes are then overwritten,
    // so only the bytes past them keep it. stride must be at least 4 x width.
    std::vector<uint8_t> bgra(static_cast<size_t>(stride) * height_, padding);
    const size_t row_bytes = static_cast<size_t>(width_) * 4;
    for (uint32_t y = 0; y < height_; ++y) {
        std::copy_n(background_.data() + y * row_bytes, row_bytes,
                    bgra.data() + static_cast<size_t>(y) * stride);
    }
    const uint32_t sx = square_x(index, width_);
    const uint32_t sy = square_y(height_);
    const uint8_t square[4] = {kSquare.b, kSquare.g, kSquare.r, 255};
    // Painted after the background rows, so the square covers them.
    for (uint32_t y = sy; y < sy + kSquareSize; ++y) {
        uint8_t* row = bgra.data() + static_cast<size_t>(y) * stride;
        for (uint32_t x = sx; x < sx + kSquareSize; ++x) {
            std::copy_n(square, 4, row + 4 * x);
        }
    }
    return bgra;
}

std::vector<Pattern::Probe> Pattern::probes(uint32_t index) const {
    std::vector<Probe> out;
    for (uint32_t block = 0; block < 4; ++block) {
        // Block centres at width / 8 + block x width / 4: width 160 gives x = 20, 60, 100, 140 at
        // y = height / 4.
        out.push_back({width_ / 8 + block * width_ / 4, height_ / 4});
    }
    const uint32_t sx = square_x(index, width_);
    const uint32_t sy = square_y(height_);
    out.push_back({sx + kSquareSize / 2, sy + kSquareSize / 2});
    // Background on the side away from the square.
    out.push_back({sx > width_ / 2 ? 16 : width_ - 16, height_ - 8});
    return out;
}

Rgb Picture::colour_at(uint32_t x, uint32_t y) const {
    // Reads BGRA bytes back into r, g, b order; there is no bounds check.
    const uint8_t* p = bgra.data() + (static_cast<size_t>(y) * width + x) * 4;
    return {p[2], p[1], p[0]};
}

struct Decoder::Impl {
    AVCodecContext* ctx = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* to_bgra = nullptr;

    // Freed in reverse order of use. The FFmpeg free functions accept null, so an Impl whose setup
    // failed still tears down.
    ~Impl() {
        sws_freeContext(to_bgra);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
    }

    // Luma is copied straight from plane 0. The scaler is cached and rebuilt only when size or
    // format change, and SWS_POINT sampling converts the picture back to BGRA.
    Picture convert() {
        Picture picture;
        picture.width = static_cast<uint32_t>(frame->width);
        picture.height = static_cast<uint32_t>(frame->height);
        picture.key_frame = frame->key_frame != 0;
        picture.luma =
            tight_plane(frame->data[0], frame->linesize[0], picture.width, picture.height);
        to_bgra = sws_getCachedContext(
            to_bgra, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
            frame->width, frame->height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
        picture.bgra.resize(static_cast<size_t>(picture.width) * picture.height * 4);
        uint8_t* planes[1] = {picture.bgra.data()};
        const int pitches[1] = {static_cast<int>(picture.width * 4)};
        // Writes into the tightly packed BGRA buffer: one plane with a pitch of width x 4.
        sws_scale(to_bgra, frame->data, frame->linesize, 0, frame->height, planes, pitches);
        return picture;
    }
};

Decoder::Decoder() : impl_(std::make_unique<Impl>()) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    impl_->ctx = avcodec_alloc_context3(codec);
    // Pictures come out as soon as they are complete, so each encode call's output decodes
    // to the frames it carries.
    impl_->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // One thread, because frame threading would hold pictures back past the call that completed
    // them.
    impl_->ctx->thread_count = 1;
    // A failed open is recorded but construction goes on; later decodes then fail on send.
    if (avcodec_open2(impl_->ctx, codec, nullptr) < 0) {
        ADD_FAILURE() << "the H.264 decoder does not open";
    }
    impl_->packet = av_packet_alloc();
    impl_->frame = av_frame_alloc();
}

Decoder::~Decoder() = default;

std::vector<Picture> Decoder::decode(const std::vector<uint8_t>& annexb) {
    std::vector<Picture> pictures;
    if (annexb.empty()) {
        return pictures;
    }
    // A packet of its own, zero-padded at the end as the decoder requires.
    if (av_new_packet(impl_->packet, static_cast<int>(annexb.size())) < 0) {
        ADD_FAILURE() << "packet allocation";
        return pictures;
    }
    std::copy(annexb.begin(), annexb.end(), impl_->packet->data);
    const int sent = avcodec_send_packet(impl_->ctx, impl_->packet);
    // Unreferenced right after sending, so the one packet can be reused on every call.
    av_packet_unref(impl_->packet);
    if (sent < 0) {
        ADD_FAILURE() << "the decoder rejects the stream: " << sent;
        return pictures;
    }
    // Stops at the first non-zero return (needs more input, or an error), having collected every
    // picture this packet made available.
    while (avcodec_receive_frame(impl_->ctx, impl_->frame) == 0) {
        pictures.push_back(impl_->convert());
        av_frame_unref(impl_->frame);
    }
    return pictures;
}

std::vector<uint8_t> reference_luma(const std::vector<uint8_t>& bgra, uint32_t width,
                                    uint32_t height) {
    // The same BgraConverter and a tight 4 x width stride, so the plane matches what the encoders
    // get from tightly packed frames.
    const auto converter = BgraConverter::create(width, height, AV_PIX_FMT_YUV420P);
    ffmpeg::FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = static_cast<int>(width);
    frame->height = static_cast<int>(height);
    av_frame_get_buffer(frame.get(), 0);
    converter->convert(bgra.data(), 4 * width, frame->data, frame->linesize);
    return tight_plane(frame->data[0], frame->linesize[0], width, height);
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) {
        ADD_FAILURE() << "planes of " << a.size() << " and " << b.size() << " bytes";
        return 0;
    }
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    // Equal planes give infinity rather than dividing by a zero MSE.
    if (sum == 0) {
        return std::numeric_limits<double>::infinity();
    }
    const double mse = sum / static_cast<double>(a.size());
    // With an MSE of 1: 10 x log10(65025), about 48.1 dB.
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::vector<int> nal_types(const std::vector<uint8_t>& annexb) {
    std::vector<int> types;
    const size_t n = annexb.size();
    // Accepts 00 00 01 or 00 00 00 01 at the start. The scan then finds three-byte codes only,
    // which four-byte ones contain.
    if (n < 4 || annexb[0] != 0 || annexb[1] != 0 ||
        !(annexb[2] == 1 || (annexb[2] == 0 && annexb[3] == 1))) {
        return types;
    }
    for (size_t i = 0; i + 3 < n; ++i) {
        if (annexb[i] == 0 && annexb[i + 1] == 0 && annexb[i + 2] == 1) {
            // The low five bits of the header byte: 5 is an IDR slice, 7 an SPS, 8 a PPS. i += 2
            // plus the loop's ++ lands on that header byte.
            types.push_back(annexb[i + 3] & 0x1f);
            i += 2;
        }
    }
    return types;
}

std::function<std::chrono::steady_clock::time_point()> frame_clock(uint32_t fps) {
    // Shared, so copies of the returned function advance one counter. It starts at the clock's
    // epoch, and the step is added before each reading: fps 10 reads 100 ms, 200 ms, and so on.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    const auto step = std::chrono::microseconds(1'000'000 / fps);
    return [now, step] { return *now += step; };
}

std::vector<Call> encode_pattern(IEncoder& encoder, const Pattern& pattern, uint32_t count) {
    // Each Call gets its own output vector, and frames go in with a tight 4 x width stride.
    std::vector<Call> calls(count);
    for (uint32_t i = 0; i < count; ++i) {
        const auto bgra = pattern.frame(i);
        calls[i].result =
            encoder.encode(bgra.data(), 4 * pattern.width(), calls[i].out, calls[i].is_keyframe);
    }
    return calls;
}

}  // namespace media_test
