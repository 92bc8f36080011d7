#pragma once

// What our H.264 encoders do with an open FFmpeg encoder, whichever encoder it is: the stream's
// settings, the picture and its conversion from BGRA, the send / receive round of each frame,
// and the bookkeeping IEncoder promises about held frames, key frames and still screens. What
// differs between encoders (which codec, its options and rate control, what is logged) stays
// with them.
//
// Time: pictures are stamped in microseconds of the steady clock as they go in, so that an
// encoder whose rate control reads the stamps gives a change after a still spell the budget
// of the time that went by, and pictures fed in a quick burst only the budget of the burst.
//
// Key frames: one at least every 2 x fps new pictures, and one when asked for. Pictures encoded
// again (a still screen refined, held frames pushed out) are not counted: a still screen that
// is being refined never gets a periodic key frame, which would throw the refinement away.
//
// Owned and called by the agent thread alone.

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "media/bgra_converter.h"
#include "media/ffmpeg_encode.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;

class H264Core {
  public:
    using Clock = std::chrono::steady_clock;

    // The picture stamps come from `now`.
    explicit H264Core(std::function<Clock::time_point()> now = &Clock::now);
    ~H264Core();
    H264Core(const H264Core&) = delete;
    H264Core& operator=(const H264Core&) = delete;

    // Allocates the context of `codec` for pictures of width x height in `format`: a time base
    // of one microsecond, the frame rate fps/1, the bit rate, no B-frames, and no key frames but
    // those this core asks for. False when the context cannot be had.
    bool allocate(const AVCodec* codec, uint32_t width, uint32_t height, uint32_t fps,
                  uint32_t bitrate_kbps, AVPixelFormat format);
    // The context between `allocate` and `shutdown`, for the encoder's own settings.
    AVCodecContext* context() { return ctx_.get(); }
    const AVCodecContext* context() const { return ctx_.get(); }
    // avcodec_open2 with the options; the library's result.
    int open(const AVCodec* codec, const ffmpeg::Options& options);
    // The picture, the packet and the converter; logs what fails, the converter with
    // `converter_error`.
    bool allocate_frame_path(const char* converter_error);
    // The context, the picture, the packet and the converter are all there.
    bool ready() const;

    // A new picture: converted from `bgra`, stamped, sent, and every ready packet taken.
    ffmpeg::EncodeResult encode(const uint8_t* bgra, uint32_t stride, std::vector<uint8_t>& out,
                                bool& is_keyframe);
    // The last picture once more, stamped anew; nothing to convert.
    ffmpeg::EncodeResult encode_again(std::vector<uint8_t>& out, bool& is_keyframe);
    // The next frame held back, without a new one: true with its packet, false once none is
    // left. The encoder takes no picture after the first call.
    bool drain(std::vector<uint8_t>& out, bool& is_keyframe);

    uint32_t held_frames() const { return held_; }
    void request_key_frame() { key_frame_requested_ = true; }
    // The last output was small while the rate would have allowed far more: the encoder's rate
    // control took the picture for good enough, and encoding it again brings nothing.
    bool settled() const { return settled_; }
    // The target rate changed: its share of each frame and its one-second buffer change too.
    void set_rate(uint32_t bitrate_kbps);
    // For an encoder whose rate control counts every picture as one frame interval, whatever its
    // stamp (x264's zero-latency tuning does, since reading the stamps would hold every picture
    // back until the next came): its peak rate is scaled by the frame intervals that went by
    // since the picture before, up to kMostIntervals, so that a picture gets the budget of that
    // time and a painter slower than the stream the whole rate. Set after `allocate`.
    void scale_peak_rate_by_time(bool on) { scales_peak_rate_ = on; }

    static constexpr uint32_t kMostIntervals = 6;

    // Releases the converter, the packet, the picture and the context, in that order.
    void shutdown();

    const AVFrame* frame() const { return frame_.get(); }

  private:
    ffmpeg::EncodeResult send(bool new_picture, std::vector<uint8_t>& out, bool& is_keyframe);
    int64_t next_stamp(Clock::time_point now);
    // Frame intervals since the last picture sent, in quarters, from 1 to kMostIntervals: fine
    // enough for a painter at 45 Hz, and steady for one at the stream's rate.
    double intervals_since_last(Clock::time_point now) const;
    void account(size_t bytes_out);

    std::function<Clock::time_point()> now_;
    ffmpeg::CodecContextPtr ctx_;
    ffmpeg::FramePtr frame_;
    ffmpeg::PacketPtr packet_;
    std::unique_ptr<BgraConverter> converter_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t fps_ = 0;
    bool has_picture_ = false;
    bool draining_ = false;
    // Stamps: the clock's reading of the first picture is 0; each later stamp is at least one
    // more than the one before.
    Clock::time_point first_stamp_;
    Clock::time_point last_sent_;
    int64_t last_stamp_ = -1;
    bool scales_peak_rate_ = false;
    uint32_t held_ = 0;                 // frames sent whose packets have not been received
    bool key_frame_requested_ = false;  // until a picture has gone in as one
    uint32_t key_interval_ = 0;         // new pictures from one periodic key frame to the next
    uint32_t since_key_ = 0;            // new pictures since the last key picture, it included
    // A model of the encoder's rate-control buffer: one second of the rate, refilled by one
    // frame's share per picture sent in and drained by what comes out.
    double buffer_bits_ = 0;  // also the peak rate, in bits a second
    double fill_bits_ = 0;
    bool settled_ = false;
};
