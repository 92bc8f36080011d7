#include "media/sw_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <spdlog/spdlog.h>

#include <algorithm>
#include <climits>

namespace {

// The buffer size is a 32-bit field: a huge requested rate saturates it instead of wrapping
// to a negative size.
void set_peak_rate(AVCodecContext& ctx, uint32_t bitrate_kbps) {
    const int64_t bits = ffmpeg::bits_per_second(bitrate_kbps);
    ctx.rc_max_rate = bits;
    ctx.rc_buffer_size = static_cast<int>(std::min<int64_t>(bits, INT_MAX));
}

}  // namespace

SwEncoder::SwEncoder(std::function<H264Core::Clock::time_point()> now) : core_(std::move(now)) {}

SwEncoder::~SwEncoder() {
    shutdown();
}

// The qualities: text at 1080p settles at about 48 dB PSNR in both modes, and shows at 40 dB
// within a tenth of a second of a still screen's first repeats. In the video tuning neither the
// tree of macroblock references nor adaptive quantisation: with them x264 takes the repeats of
// a still picture for copies that need nothing more, and text stays at the 35 to 40 dB its
// first picture got.
ffmpeg::Options SwEncoder::x264_options(EncodeMode mode) {
    if (mode == EncodeMode::Video) {
        return {{"preset", "veryfast"},
                {"profile", "baseline"},
                {"crf", "23"},
                {"x264-params", "aq-mode=0:mbtree=0"}};
    }
    return {
        {"preset", "ultrafast"}, {"tune", "zerolatency"}, {"profile", "baseline"}, {"crf", "26"}};
}

bool SwEncoder::initialize(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_kbps,
                           EncodeMode mode) {
    width = encoded_size(width);
    height = encoded_size(height);

    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
        codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    }
    if (!codec) {
        spdlog::error("H.264 encoder not found");
        return false;
    }
    if (!core_.allocate(codec, width, height, fps, bitrate_kbps, AV_PIX_FMT_YUV420P)) {
        spdlog::error("Failed to allocate codec context");
        return false;
    }
    AVCodecContext& ctx = *core_.context();
    ctx.thread_count = 4;
    // The cap is a peak rate with one second of it in the rate-control buffer, in both modes:
    // x264 takes a new rate while it runs only when it was opened with a peak rate, and viewers
    // change the rate of the running stream.
    set_peak_rate(ctx, bitrate_kbps);
    core_.scale_peak_rate_by_time(mode != EncodeMode::Video);

    const int opened = core_.open(codec, x264_options(mode));
    if (opened < 0) {
        spdlog::error("Failed to open codec: {}", ffmpeg::error_text(opened));
        return false;
    }
    if (!core_.allocate_frame_path("Failed to create color converter")) {
        return false;
    }
    spdlog::info("Software encoder initialized: {}x{} @ {} fps, {} kbps", width, height, fps,
                 bitrate_kbps);
    return true;
}

bool SwEncoder::encode(const uint8_t* bgra, uint32_t stride, std::vector<uint8_t>& out,
                       bool& is_keyframe) {
    if (!core_.ready()) {
        return false;
    }
    return finish(core_.encode(bgra, stride, out, is_keyframe), out);
}

bool SwEncoder::encode_again(std::vector<uint8_t>& out, bool& is_keyframe) {
    if (!core_.ready()) {
        return false;
    }
    return finish(core_.encode_again(out, is_keyframe), out);
}

bool SwEncoder::finish(const ffmpeg::EncodeResult& result, const std::vector<uint8_t>& out) {
    return failures_.report(result) && !out.empty();
}

bool SwEncoder::settled() const {
    return core_.settled();
}

bool SwEncoder::drain(std::vector<uint8_t>& out, bool& is_keyframe) {
    return core_.drain(out, is_keyframe);
}

uint32_t SwEncoder::held_frames() const {
    return core_.held_frames();
}

void SwEncoder::request_key_frame() {
    core_.request_key_frame();
}

void SwEncoder::set_bitrate(uint32_t bitrate_kbps) {
    if (AVCodecContext* ctx = core_.context()) {
        // The encoder picks the new rates up with its next frame, without reopening.
        ctx->bit_rate = ffmpeg::bits_per_second(bitrate_kbps);
        set_peak_rate(*ctx, bitrate_kbps);
        core_.set_rate(bitrate_kbps);
    }
}

void SwEncoder::shutdown() {
    core_.shutdown();
}

std::string SwEncoder::name() const {
    return "x264 (software)";
}
