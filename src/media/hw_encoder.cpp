#include "media/hw_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <spdlog/spdlog.h>

#include <algorithm>

#include <utility>

namespace {

std::string display_name_for(const std::string& codec_name) {
    if (codec_name == "h264_nvenc") {
        return "NVENC (NVIDIA hardware)";
    }
    if (codec_name == "h264_amf") {
        return "AMF (AMD hardware)";
    }
    if (codec_name == "h264_qsv") {
        return "QuickSync (Intel hardware)";
    }
    if (codec_name == "h264_videotoolbox") {
        return "VideoToolbox (Apple hardware)";
    }
    return codec_name;
}

}  // namespace

HwEncoder::HwEncoder(std::string codec_name)
    : codec_name_(std::move(codec_name)), display_name_(display_name_for(codec_name_)) {}

HwEncoder::~HwEncoder() {
    shutdown();
}

AVPixelFormat HwEncoder::pixel_format_for(std::string_view codec_name) {
    return codec_name == "h264_qsv" ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
}

ffmpeg::Options HwEncoder::private_options(std::string_view codec_name, EncodeMode mode) {
    const bool video = mode == EncodeMode::Video;
    if (codec_name == "h264_nvenc") {
        if (video) {
            return {{"preset", "p5"}, {"tune", "hq"}, {"rc", "vbr"}, {"profile", "baseline"}};
        }
        return {{"preset", "p1"},     {"tune", "ull"}, {"rc", "cbr"},
                {"zerolatency", "1"}, {"delay", "0"},  {"profile", "baseline"}};
    }
    if (codec_name == "h264_amf") {
        if (video) {
            return {{"usage", "transcoding"},
                    {"quality", "quality"},
                    {"rc", "vbr_peak"},
                    {"profile", "baseline"}};
        }
        return {{"usage", "ultralowlatency"},
                {"quality", "speed"},
                {"rc", "cbr"},
                {"profile", "baseline"}};
    }
    if (codec_name == "h264_qsv") {
        if (video) {
            return {{"preset", "medium"}, {"look_ahead", "1"}, {"profile", "baseline"}};
        }
        return {{"preset", "veryfast"}, {"look_ahead", "0"}, {"profile", "baseline"}};
    }
    if (codec_name == "h264_videotoolbox") {
        if (video) {
            return {{"profile", "baseline"}, {"allow_sw", "1"}};
        }
        return {{"realtime", "1"}, {"profile", "baseline"}, {"allow_sw", "1"}};
    }
    return {};
}

bool HwEncoder::is_available(const std::string& codec_name) {
    const AVCodec* codec = avcodec_find_encoder_by_name(codec_name.c_str());
    if (!codec) {
        return false;
    }
    ffmpeg::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) {
        return false;
    }
    ffmpeg::set_stream(*ctx, 1280, 720, 30, 1000, pixel_format_for(codec_name));
    return avcodec_open2(ctx.get(), codec, nullptr) >= 0;
}

bool HwEncoder::initialize(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_kbps,
                           EncodeMode mode) {
    width = encoded_size(width);
    height = encoded_size(height);
    width_ = width;
    height_ = height;
    next_pts_ = 0;
    held_ = 0;
    key_frame_requested_ = false;

    const AVCodec* codec = avcodec_find_encoder_by_name(codec_name_.c_str());
    if (!codec) {
        spdlog::error("Hardware codec {} not found", codec_name_);
        return false;
    }
    // Silent: the selection's warning that follows names the encoder.
    ctx_.reset(avcodec_alloc_context3(codec));
    if (!ctx_) {
        return false;
    }

    const AVPixelFormat format = pixel_format_for(codec_name_);
    ffmpeg::set_stream(*ctx_, width, height, fps, bitrate_kbps, format);
    ctx_->gop_size = static_cast<int>(2 * fps);
    ctx_->max_b_frames = 0;

    const int opened = ffmpeg::open_codec(*ctx_, codec, private_options(codec_name_, mode));
    if (opened < 0) {
        spdlog::error("Failed to open hardware codec {}: {}", codec_name_,
                      ffmpeg::error_text(opened));
        return false;
    }

    if (!ffmpeg::allocate_frame_path(format, width, height, frame_, packet_, converter_,
                                     "Failed to create color converter for hw encoder")) {
        return false;
    }

    spdlog::info("Hardware encoder initialized: {} {}x{} @ {} fps, {} kbps", display_name_, width,
                 height, fps, bitrate_kbps);
    return true;
}

bool HwEncoder::encode(const uint8_t* bgra, uint32_t stride, std::vector<uint8_t>& out,
                       bool& is_keyframe) {
    if (!ctx_ || !frame_ || !packet_ || !converter_) {
        return false;
    }
    // Failures stay silent here: a hardware encoder that trips on one frame would otherwise
    // write a line per frame, and the caller already sends nothing for it.
    const auto result = ffmpeg::encode_bgra(*ctx_, *frame_, *packet_, *converter_, bgra, stride,
                                            next_pts_++, key_frame_requested_, out, is_keyframe);
    if (result.step != ffmpeg::EncodeStep::SendFailed) {
        held_ = held_ + 1 - std::min(held_ + 1, static_cast<uint32_t>(result.packets));
        key_frame_requested_ = false;
    }
    return result.step == ffmpeg::EncodeStep::Done && !out.empty();
}

uint32_t HwEncoder::held_frames() const {
    return held_;
}

void HwEncoder::request_key_frame() {
    key_frame_requested_ = true;
}

void HwEncoder::set_bitrate(uint32_t bitrate_kbps) {
    if (ctx_) {
        ctx_->bit_rate = ffmpeg::bits_per_second(bitrate_kbps);
    }
}

void HwEncoder::shutdown() {
    converter_.reset();
    packet_.reset();
    frame_.reset();
    ctx_.reset();
}

std::string HwEncoder::name() const {
    return display_name_;
}
