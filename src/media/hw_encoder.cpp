/*
 * Drives one FFmpeg hardware H.264 encoder, chosen by name, through an H264Core that owns the
 * context, picture, packet and converter. `initialize` finds the codec, has the core allocate the
 * context with the encoder's picture format, opens it with the per-encoder options, then builds
 * the frame path. The encode calls and the rest of IEncoder forward to the core, with encode
 * results passed through the failure log. The display name is fixed at construction from the codec
 * name.
 */
#include "media/hw_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <spdlog/spdlog.h>

#include <algorithm>

#include <utility>

namespace {

// Known encoder names get a readable label for logs and `name()`; any other name is shown as
// given.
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

// `display_name_` is built from the member `codec_name_`, not from the moved-from parameter, which
// works because `codec_name_` is declared first and so is initialised first.
HwEncoder::HwEncoder(std::string codec_name, std::function<H264Core::Clock::time_point()> now)
    : codec_name_(std::move(codec_name)),
      display_name_(display_name_for(codec_name_)),
      core_(std::move(now)) {}

HwEncoder::~HwEncoder() {
    shutdown();
}

AVPixelFormat HwEncoder::pixel_format_for(std::string_view codec_name) {
    return codec_name == "h264_qsv" ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
}

// Video mode favours quality with a slower preset, look-ahead or variable rate; any other mode
// takes the low-latency settings: the fastest presets, constant bit rate for NVENC and AMF, no
// look-ahead for QuickSync, and real-time for VideoToolbox.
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
    // The probe opens with no private options, so an encoder that opens here may still refuse the
    // tuned options in `initialize`; the context is freed when `ctx` leaves scope.
    ffmpeg::set_stream(*ctx, 1280, 720, 30, 1000, pixel_format_for(codec_name));
    return avcodec_open2(ctx.get(), codec, nullptr) >= 0;
}

bool HwEncoder::initialize(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_kbps,
                           EncodeMode mode) {
    // Both sides are replaced by `encoded_size`'s result before the core allocates, so the
    // context, the converter and the log line all use the adjusted size.
    width = encoded_size(width);
    height = encoded_size(height);

    const AVCodec* codec = avcodec_find_encoder_by_name(codec_name_.c_str());
    if (!codec) {
        spdlog::error("Hardware codec {} not found", codec_name_);
        return false;
    }
    // Silent: the selection's warning that follows names the encoder.
    if (!core_.allocate(codec, width, height, fps, bitrate_kbps, pixel_format_for(codec_name_))) {
        return false;
    }
    // Opening after `allocate` means the core's stream settings, time base, GOP size and B-frame
    // count reach avcodec_open2 together with the named encoder's options.
    const int opened = core_.open(codec, private_options(codec_name_, mode));
    if (opened < 0) {
        spdlog::error("Failed to open hardware codec {}: {}", codec_name_,
                      ffmpeg::error_text(opened));
        return false;
    }
    // The frame path reads the pixel format from the context. If it fails, the context stays
    // allocated, `ready()` stays false so the encode calls return false, and `shutdown` releases
    // it.
    if (!core_.allocate_frame_path("Failed to create color converter for hw encoder")) {
        return false;
    }
    spdlog::info("Hardware encoder initialized: {} {}x{} @ {} fps, {} kbps", display_name_, width,
                 height, fps, bitrate_kbps);
    return true;
}

bool HwEncoder::encode(const uint8_t* bgra, uint32_t stride, std::vector<uint8_t>& out,
                       bool& is_keyframe) {
    if (!core_.ready()) {
        return false;
    }
    // True only when the failure log accepts the core's result and at least one packet came out.
    // An encoder still holding the picture leaves `out` empty, which reads as false here while
    // `held_frames` counts it.
    return failures_.report(core_.encode(bgra, stride, out, is_keyframe)) && !out.empty();
}

bool HwEncoder::encode_again(std::vector<uint8_t>& out, bool& is_keyframe) {
    if (!core_.ready()) {
        return false;
    }
    return failures_.report(core_.encode_again(out, is_keyframe)) && !out.empty();
}

bool HwEncoder::settled() const {
    return core_.settled();
}

// There is no readiness check here because the core's drain makes its own.
bool HwEncoder::drain(std::vector<uint8_t>& out, bool& is_keyframe) {
    return core_.drain(out, is_keyframe);
}

uint32_t HwEncoder::held_frames() const {
    return core_.held_frames();
}

void HwEncoder::request_key_frame() {
    core_.request_key_frame();
}

// Before `initialize` there is no context and the call does nothing. After it, the context's bit
// rate changes and the core rescales its buffer model, keeping the same fill share.
void HwEncoder::set_bitrate(uint32_t bitrate_kbps) {
    if (AVCodecContext* ctx = core_.context()) {
        ctx->bit_rate = ffmpeg::bits_per_second(bitrate_kbps);
        core_.set_rate(bitrate_kbps);
    }
}

void HwEncoder::shutdown() {
    core_.shutdown();
}

std::string HwEncoder::name() const {
    return display_name_;
}
