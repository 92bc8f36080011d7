#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/encode_failure_log.h"
#include "media/encoder.h"
#include "media/ffmpeg_encode.h"
#include "media/h264_core.h"

// H.264 in software: FFmpeg's libx264 encoder (any H.264 encoder FFmpeg has, failing that).
// The fallback when no hardware encoder opens.
//
// Rate control: a constant quality, capped at the target rate with one second of it buffered.
// A picture is given what it takes to look good, up to what the rate allows, so that a still
// screen's picture settles once it is good (and encoding it again costs next to nothing),
// while a busy screen gets the whole rate.
class SwEncoder : public IEncoder {
  public:
    explicit SwEncoder(std::function<H264Core::Clock::time_point()> now = &H264Core::Clock::now);
    ~SwEncoder() override;
    SwEncoder(const SwEncoder&) = delete;
    SwEncoder& operator=(const SwEncoder&) = delete;

    // The x264 options of `mode`, in the order they are set.
    static ffmpeg::Options x264_options(EncodeMode mode);

    bool initialize(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_kbps,
                    EncodeMode mode) override;
    bool encode(const uint8_t* bgra, uint32_t stride, std::vector<uint8_t>& out,
                bool& is_keyframe) override;
    bool encode_again(std::vector<uint8_t>& out, bool& is_keyframe) override;
    bool settled() const override;
    bool drain(std::vector<uint8_t>& out, bool& is_keyframe) override;
    uint32_t held_frames() const override;
    void request_key_frame() override;
    void set_bitrate(uint32_t bitrate_kbps) override;
    void shutdown() override;
    std::string name() const override;

    // The codec context and the picture last handed to it, for inspection; null when absent.
    const AVCodecContext* context() const { return core_.context(); }
    const AVFrame* frame() const { return core_.frame(); }

  private:
    bool finish(const ffmpeg::EncodeResult& result, const std::vector<uint8_t>& out);

    H264Core core_;
    EncodeFailureLog failures_;
};
