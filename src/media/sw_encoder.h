#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/bgra_converter.h"
#include "media/encoder.h"
#include "media/ffmpeg_encode.h"

// H.264 in software: FFmpeg's libx264 encoder (any H.264 encoder FFmpeg has, failing that).
// The fallback when no hardware encoder opens.
class SwEncoder : public IEncoder {
  public:
    SwEncoder() = default;
    ~SwEncoder() override;
    SwEncoder(const SwEncoder&) = delete;
    SwEncoder& operator=(const SwEncoder&) = delete;

    bool initialize(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_kbps,
                    EncodeMode mode) override;
    bool encode(const uint8_t* bgra, uint32_t stride, std::vector<uint8_t>& out,
                bool& is_keyframe) override;
    uint32_t held_frames() const override;
    void request_key_frame() override;
    void set_bitrate(uint32_t bitrate_kbps) override;
    void shutdown() override;
    std::string name() const override;

    // The codec context and the picture last handed to it, for inspection; null when absent.
    const AVCodecContext* context() const { return ctx_.get(); }
    const AVFrame* frame() const { return frame_.get(); }

  private:
    ffmpeg::CodecContextPtr ctx_;
    ffmpeg::FramePtr frame_;
    ffmpeg::PacketPtr packet_;
    std::unique_ptr<BgraConverter> converter_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t fps_ = 0;
    int64_t next_pts_ = 0;              // in units of the time base 1/fps: frames encoded so far
    uint32_t held_ = 0;                 // frames sent whose packets have not been received
    bool key_frame_requested_ = false;  // until a frame has gone in as one
};
