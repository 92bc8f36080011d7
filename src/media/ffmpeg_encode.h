#pragma once

// Ownership of the FFmpeg objects an encoder holds, and the steps of opening one: the stream's
// settings, private options, the picture and the BGRA converter.

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

class BgraConverter;

namespace ffmpeg {

struct CodecContextDeleter {
    void operator()(AVCodecContext* ctx) const;
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const;
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const;
};
struct ScalerDeleter {
    void operator()(SwsContext* scaler) const;
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerDeleter>;

// An encoder's private options (key, value), set in this order.
using Options = std::vector<std::pair<std::string, std::string>>;

// kbit/s to the library's bit/s, in 64 bits so that no 32-bit value can wrap.
constexpr int64_t bits_per_second(uint32_t kbps) {
    return static_cast<int64_t>(kbps) * 1000;
}

// Sets the picture size, the time base 1/fps, the frame rate fps/1, the pixel format and the
// bit rate; everything else keeps the library's defaults.
void set_stream(AVCodecContext& ctx, uint32_t width, uint32_t height, uint32_t fps,
                uint32_t bitrate_kbps, AVPixelFormat format);

// avcodec_open2 with the options as a dictionary; options the encoder does not take are
// dropped silently. Returns the library's result (negative on failure).
int open_codec(AVCodecContext& ctx, const AVCodec* codec, const Options& options);

// The library's text for an error code.
std::string error_text(int code);

// Allocates what each frame goes through once the codec is open: the picture of the format and
// size with buffers at the default alignment, the packet, and the converter from BGRA at the
// same size. Stops at the first failure and logs it, the converter's with `converter_error`;
// what was made before stays with the caller.
bool allocate_frame_path(AVPixelFormat format, uint32_t width, uint32_t height, FramePtr& frame,
                         PacketPtr& packet, std::unique_ptr<BgraConverter>& converter,
                         const char* converter_error);

enum class EncodeStep {
    Done,           // the frame went in and every ready packet came out
    SendFailed,     // the encoder refused the frame; out and is_keyframe untouched
    ReceiveFailed,  // taking a packet failed; out holds the packets taken before
};

struct EncodeResult {
    EncodeStep step;
    int error;        // the library's result where a step failed, else 0
    int packets = 0;  // packets appended to out
};

}  // namespace ffmpeg
