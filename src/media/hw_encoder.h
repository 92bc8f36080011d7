#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "media/encode_failure_log.h"
#include "media/encoder.h"
#include "media/ffmpeg_encode.h"
#include "media/h264_core.h"

// H.264 through one named hardware encoder of FFmpeg ("h264_videotoolbox" and the like). Found
// by that name only; there is no fallback to another encoder inside this class.
class HwEncoder : public IEncoder {
  public:
    explicit HwEncoder(std::string codec_name,
                       std::function<H264Core::Clock::time_point()> now = &H264Core::Clock::now);
    ~HwEncoder() override;
    HwEncoder(const HwEncoder&) = delete;
    HwEncoder& operator=(const HwEncoder&) = delete;

    // True when FFmpeg has an encoder of this name and it opens at 1280x720, 30 fps, 1 Mbit/s.
    // Logs nothing: a missing encoder is the normal case on most machines.
    static bool is_available(const std::string& codec_name);

    // The picture format the named encoder is fed: NV12 for QuickSync, YUV420P for the rest.
    static AVPixelFormat pixel_format_for(std::string_view codec_name);

    // The private options the named encoder is opened with in `mode`, in the order they are set;
    // none for a name we have no tuning for.
    static ffmpeg::Options private_options(std::string_view codec_name, EncodeMode mode);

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
    std::string codec_name_;
    std::string display_name_;
    H264Core core_;
    EncodeFailureLog failures_;
};
