/*
 * Implements the FFmpeg ownership deleters, the stream settings, opening a codec with its options,
 * error text, and the per-frame allocations. A caller sets the stream, opens the codec, then
 * allocates the frame path. `set_stream` and `open_codec` act on a context the caller owns.
 * `allocate_frame_path` writes into the caller's smart pointers.
 */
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

#include "media/bgra_converter.h"

namespace ffmpeg {

void CodecContextDeleter::operator()(AVCodecContext* ctx) const {
    // The library's free functions take the pointer's address and clear it; the copy passed here
    // is enough because the owner discards its pointer anyway.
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
    // A time base of 1/fps makes one tick per frame, and the frame rate is its inverse.
    ctx.time_base = AVRational{1, static_cast<int>(fps)};
    ctx.framerate = AVRational{static_cast<int>(fps), 1};
    ctx.pix_fmt = format;
    ctx.bit_rate = bits_per_second(bitrate_kbps);
}

int open_codec(AVCodecContext& ctx, const AVCodec* codec, const Options& options) {
    AVDictionary* raw = nullptr;
    for (const auto& [key, value] : options) {
        // With flags 0, a key given twice keeps its last value.
        av_dict_set(&raw, key.c_str(), value.c_str(), 0);
    }
    // avcodec_open2 hands back the entries it did not take in place of the ones given.
    int result = avcodec_open2(&ctx, codec, &raw);
    // The dictionary handed back holds the rejected options and is freed here, which is how they
    // are dropped silently.
    DictionaryPtr leftover(raw);
    return result;
}

std::string error_text(int code) {
    std::array<char, 256> text{};
    // The buffer is zero-initialised and sized by its own length, so the text copied into the
    // returned string is bounded and ends at its terminator.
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
    // Alignment 0 leaves the choice to the library; on failure the FramePtr frees the half-made
    // frame.
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        return nullptr;
    }
    return frame;
}

}  // namespace

bool allocate_frame_path(AVPixelFormat format, uint32_t width, uint32_t height, FramePtr& frame,
                         PacketPtr& packet, std::unique_ptr<BgraConverter>& converter,
                         const char* converter_error) {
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
    // The converter is made for the frame's own format and size, so `convert` can write straight
    // into this frame's planes.
    converter = BgraConverter::create(width, height, format);
    if (!converter) {
        spdlog::error("{}", converter_error);
        return false;
    }
    return true;
}

}  // namespace ffmpeg
