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

ffmpeg::Options x264_options(EncodeMode mode) {
    if (mode == EncodeMode::Video) {
        return {{"preset", "veryfast"}, {"profile", "baseline"}};
    }
    return {{"preset", "ultrafast"}, {"tune", "zerolatency"}, {"profile", "baseline"}};
}

}  // namespace

SwEncoder::~SwEncoder() {
    shutdown();
}

bool SwEncoder::initialize(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_kbps,
                           EncodeMode mode) {
    width = encoded_size(width);
    height = encoded_size(height);
    width_ = width;
    height_ = height;
    fps_ = fps;
    next_pts_ = 0;
    held_ = 0;
    key_frame_requested_ = false;

    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
        codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    }
    if (!codec) {
        spdlog::error("H.264 encoder not found");
        return false;
    }
    ctx_.reset(avcodec_alloc_context3(codec));
    if (!ctx_) {
        spdlog::error("Failed to allocate codec context");
        return false;
    }

    ffmpeg::set_stream(*ctx_, width, height, fps, bitrate_kbps, AV_PIX_FMT_YUV420P);
    ctx_->gop_size = static_cast<int>(2 * fps);
    ctx_->max_b_frames = 0;
    ctx_->thread_count = 4;
    // In both modes the target rate is the peak rate too, with one second of it in the
    // rate-control buffer: x264 takes a new rate while it runs only when it was opened with a
    // peak rate, and viewers change the rate of the running stream.
    set_peak_rate(*ctx_, bitrate_kbps);

    const int opened = ffmpeg::open_codec(*ctx_, codec, x264_options(mode));
    if (opened < 0) {
        spdlog::error("Failed to open codec: {}", opened);
        return false;
    }

    if (!ffmpeg::allocate_frame_path(AV_PIX_FMT_YUV420P, width, height, frame_, packet_, converter_,
                                     "Failed to create color converter")) {
        return false;
    }

    spdlog::info("Software encoder initialized: {}x{} @ {} fps, {} kbps", width, height, fps,
                 bitrate_kbps);
    return true;
}

bool SwEncoder::encode(const uint8_t* bgra, uint32_t stride, std::vector<uint8_t>& out,
                       bool& is_keyframe) {
    if (!ctx_ || !frame_ || !packet_ || !converter_) {
        return false;
    }
    const auto result = ffmpeg::encode_bgra(*ctx_, *frame_, *packet_, *converter_, bgra, stride,
                                            next_pts_++, key_frame_requested_, out, is_keyframe);
    if (result.step != ffmpeg::EncodeStep::SendFailed) {
        held_ = held_ + 1 - std::min(held_ + 1, static_cast<uint32_t>(result.packets));
        key_frame_requested_ = false;
    }
    switch (result.step) {
        case ffmpeg::EncodeStep::SendFailed:
            spdlog::error("Error sending frame to encoder: {}", result.error);
            return false;
        case ffmpeg::EncodeStep::ReceiveFailed:
            spdlog::error("Error receiving packet from encoder: {}", result.error);
            return false;
        case ffmpeg::EncodeStep::Done:
            break;
    }
    return !out.empty();
}

uint32_t SwEncoder::held_frames() const {
    return held_;
}

void SwEncoder::request_key_frame() {
    key_frame_requested_ = true;
}

void SwEncoder::set_bitrate(uint32_t bitrate_kbps) {
    if (ctx_) {
        // The encoder picks the new rates up with its next frame, without reopening.
        ctx_->bit_rate = ffmpeg::bits_per_second(bitrate_kbps);
        set_peak_rate(*ctx_, bitrate_kbps);
    }
}

void SwEncoder::shutdown() {
    converter_.reset();
    packet_.reset();
    frame_.reset();
    ctx_.reset();
}

std::string SwEncoder::name() const {
    return "x264 (software)";
}
