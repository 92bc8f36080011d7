#include "media/ffmpeg_encode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <spdlog/spdlog.h>

#include <array>

namespace ffmpeg {

void CodecContextDeleter::operator()(AVCodecContext* ctx) const {
    avcodec_free_context(&ctx);
}
void FrameDeleter::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}
void PacketDeleter::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}
void ScalerDeleter::operator()(SwsContext* scaler) const {
    sws_freeContext(scaler);
}

namespace {

struct DictionaryDeleter {
    void operator()(AVDictionary* dict) const { av_dict_free(&dict); }
};
using DictionaryPtr = std::unique_ptr<AVDictionary, DictionaryDeleter>;

}  // namespace

void set_stream(AVCodecContext& ctx, uint32_t width, uint32_t height, uint32_t fps,
                uint32_t bitrate_kbps, AVPixelFormat format) {
    ctx.width = static_cast<int>(width);
    ctx.height = static_cast<int>(height);
    ctx.time_base = AVRational{1, static_cast<int>(fps)};
    ctx.framerate = AVRational{static_cast<int>(fps), 1};
    ctx.pix_fmt = format;
    ctx.bit_rate = bits_per_second(bitrate_kbps);
}

int open_codec(AVCodecContext& ctx, const AVCodec* codec, const Options& options) {
    AVDictionary* raw = nullptr;
    for (const auto& [key, value] : options) {
        av_dict_set(&raw, key.c_str(), value.c_str(), 0);
    }
    // avcodec_open2 hands back the entries it did not take in place of the ones given.
    int result = avcodec_open2(&ctx, codec, &raw);
    DictionaryPtr leftover(raw);
    return result;
}

std::string error_text(int code) {
    std::array<char, 256> text{};
    av_strerror(code, text.data(), text.size());
    return text.data();
}

namespace {

FramePtr make_picture(AVPixelFormat format, uint32_t width, uint32_t height) {
    FramePtr frame(av_frame_alloc());
    if (!frame) {
        return nullptr;
    }
    frame->format = format;
    frame->width = static_cast<int>(width);
    frame->height = static_cast<int>(height);
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        return nullptr;
    }
    return frame;
}

ScalerPtr make_bgra_scaler(uint32_t width, uint32_t height, AVPixelFormat format) {
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    return ScalerPtr(sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, format, SWS_FAST_BILINEAR, nullptr,
                                    nullptr, nullptr));
}

}  // namespace

bool allocate_frame_path(AVPixelFormat format, uint32_t width, uint32_t height, FramePtr& frame,
                         PacketPtr& packet, ScalerPtr& scaler, const char* converter_error) {
    frame = make_picture(format, width, height);
    if (!frame) {
        spdlog::error("Failed to allocate video frame");
        return false;
    }
    packet.reset(av_packet_alloc());
    if (!packet) {
        spdlog::error("Failed to allocate video packet");
        return false;
    }
    scaler = make_bgra_scaler(width, height, format);
    if (!scaler) {
        spdlog::error("{}", converter_error);
        return false;
    }
    return true;
}

EncodeResult encode_bgra(AVCodecContext& ctx, AVFrame& frame, AVPacket& packet, SwsContext& scaler,
                         const uint8_t* bgra, uint32_t stride, uint32_t height, int64_t pts,
                         std::vector<uint8_t>& out, bool& is_keyframe) {
    // An encoder may still hold the previous picture; this gives the frame buffers of its own
    // before they are overwritten. Should it fail, the old buffers are written all the same.
    av_frame_make_writable(&frame);

    const uint8_t* const planes[1] = {bgra};
    const int pitches[1] = {static_cast<int>(stride)};
    sws_scale(&scaler, planes, pitches, 0, static_cast<int>(height), frame.data, frame.linesize);
    frame.pts = pts;

    int result = avcodec_send_frame(&ctx, &frame);
    if (result < 0) {
        return {EncodeStep::SendFailed, result};
    }

    out.clear();
    is_keyframe = false;
    for (int packets = 0;; ++packets) {
        result = avcodec_receive_packet(&ctx, &packet);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return {EncodeStep::Done, 0, packets};
        }
        if (result < 0) {
            return {EncodeStep::ReceiveFailed, result, packets};
        }
        out.insert(out.end(), packet.data, packet.data + packet.size);
        if (packet.flags & AV_PKT_FLAG_KEY) {
            is_keyframe = true;
        }
        av_packet_unref(&packet);
    }
}

}  // namespace ffmpeg
