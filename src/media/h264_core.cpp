#include "media/h264_core.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <spdlog/spdlog.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

constexpr int kMicroseconds = 1'000'000;
// x264's own word for a group of pictures without end; other encoders take it as "very long".
constexpr int kNoKeyFramesOfItsOwn = 1 << 30;
// The encoder's buffer counts as full from this share on: x264 starts with 90 % of it.
constexpr double kFullBuffer = 0.9;
// An output smaller than this share of one frame's part of the rate is next to nothing: a
// picture the rate control could have improved is given more.
constexpr double kSmallOutput = 1.0 / 8;

}  // namespace

H264Core::H264Core(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

H264Core::~H264Core() = default;

bool H264Core::allocate(const AVCodec* codec, uint32_t width, uint32_t height, uint32_t fps,
                        uint32_t bitrate_kbps, AVPixelFormat format) {
    width_ = width;
    height_ = height;
    fps_ = fps;
    has_picture_ = false;
    draining_ = false;
    last_stamp_ = -1;
    held_ = 0;
    key_frame_requested_ = false;
    key_interval_ = 2 * fps;
    since_key_ = 0;
    settled_ = false;
    set_rate(bitrate_kbps);
    fill_bits_ = kFullBuffer * buffer_bits_;

    ctx_.reset(avcodec_alloc_context3(codec));
    if (!ctx_) {
        return false;
    }
    ffmpeg::set_stream(*ctx_, width, height, fps, bitrate_kbps, format);
    if (fps > 0) {
        ctx_->time_base = AVRational{1, kMicroseconds};
    }  // else the time base 1/0 stays, with which no encoder opens
    ctx_->gop_size = kNoKeyFramesOfItsOwn;
    ctx_->max_b_frames = 0;
    return true;
}

int H264Core::open(const AVCodec* codec, const ffmpeg::Options& options) {
    return ffmpeg::open_codec(*ctx_, codec, options);
}

bool H264Core::allocate_frame_path(const char* converter_error) {
    return ffmpeg::allocate_frame_path(ctx_->pix_fmt, width_, height_, frame_, packet_, converter_,
                                       converter_error);
}

bool H264Core::ready() const {
    return ctx_ && frame_ && packet_ && converter_;
}

ffmpeg::EncodeResult H264Core::encode(const uint8_t* bgra, uint32_t stride,
                                      std::vector<uint8_t>& out, bool& is_keyframe) {
    // An encoder may still hold the previous picture; this gives the frame buffers of its own
    // before they are overwritten. Should it fail, the old buffers are written all the same.
    av_frame_make_writable(frame_.get());
    converter_->convert(bgra, stride, frame_->data, frame_->linesize);
    has_picture_ = true;
    return send(true, out, is_keyframe);
}

ffmpeg::EncodeResult H264Core::encode_again(std::vector<uint8_t>& out, bool& is_keyframe) {
    if (!has_picture_) {
        return {ffmpeg::EncodeStep::SendFailed, AVERROR(EINVAL)};
    }
    return send(false, out, is_keyframe);
}

ffmpeg::EncodeResult H264Core::send(bool new_picture, std::vector<uint8_t>& out,
                                    bool& is_keyframe) {
    bool key = key_frame_requested_;
    if (new_picture) {
        key = key || since_key_ == 0 || since_key_ >= key_interval_;
    }
    const auto now = now_();
    const double intervals = intervals_since_last(now);
    if (scales_peak_rate_ && ctx_->rc_max_rate > 0) {
        // Read by the encoder as it takes the picture: the rate refills its buffer by the time
        // that went by, not by one interval.
        ctx_->rc_max_rate = static_cast<int64_t>(buffer_bits_ * intervals);
    }
    frame_->pts = next_stamp(now);
    // An intra picture asked for this way is an IDR picture in every encoder we use: x264 makes
    // one of it in a closed group of pictures, and the hardware encoders force a key frame.
    frame_->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;

    int result = avcodec_send_frame(ctx_.get(), frame_.get());
    if (result < 0) {
        return {ffmpeg::EncodeStep::SendFailed, result};
    }
    key_frame_requested_ = false;
    since_key_ = key ? 1 : since_key_ + (new_picture ? 1 : 0);
    ++held_;
    const double refilled = scales_peak_rate_ ? intervals : 1;
    fill_bits_ = std::min(buffer_bits_, fill_bits_ + refilled * buffer_bits_ / std::max(fps_, 1u));

    out.clear();
    is_keyframe = false;
    for (int packets = 0;; ++packets) {
        result = avcodec_receive_packet(ctx_.get(), packet_.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            account(out.size());
            return {ffmpeg::EncodeStep::Done, 0, packets};
        }
        if (result < 0) {
            account(out.size());
            return {ffmpeg::EncodeStep::ReceiveFailed, result, packets};
        }
        out.insert(out.end(), packet_->data, packet_->data + packet_->size);
        is_keyframe = is_keyframe || (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(packet_.get());
        held_ -= std::min(held_, 1u);
    }
}

bool H264Core::drain(std::vector<uint8_t>& out, bool& is_keyframe) {
    if (!ready()) {
        return false;
    }
    if (!draining_) {
        draining_ = true;
        if (avcodec_send_frame(ctx_.get(), nullptr) < 0) {
            held_ = 0;
            return false;
        }
    }
    if (avcodec_receive_packet(ctx_.get(), packet_.get()) < 0) {
        held_ = 0;  // drained to its end, or failed: nothing more will come
        return false;
    }
    out.assign(packet_->data, packet_->data + packet_->size);
    is_keyframe = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    av_packet_unref(packet_.get());
    held_ -= std::min(held_, 1u);
    return true;
}

double H264Core::intervals_since_last(Clock::time_point now) const {
    if (last_stamp_ < 0 || fps_ == 0) {
        return 1;
    }
    const double gap = std::chrono::duration<double>(now - last_sent_).count();
    const double quarters = std::round(gap * fps_ * 4) / 4;
    return std::clamp(quarters, 1.0, static_cast<double>(kMostIntervals));
}

int64_t H264Core::next_stamp(Clock::time_point now) {
    if (last_stamp_ < 0) {
        first_stamp_ = now;
    }
    last_sent_ = now;
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(now - first_stamp_).count();
    last_stamp_ = std::max(last_stamp_ + 1, elapsed);
    return last_stamp_;
}

void H264Core::account(size_t bytes_out) {
    const double bits = 8.0 * static_cast<double>(bytes_out);
    fill_bits_ = std::max(0.0, fill_bits_ - bits);
    const double share = buffer_bits_ / std::max(fps_, 1u);
    settled_ =
        bytes_out > 0 && bits < kSmallOutput * share && fill_bits_ >= kFullBuffer * buffer_bits_;
}

void H264Core::set_rate(uint32_t bitrate_kbps) {
    const double buffer = static_cast<double>(ffmpeg::bits_per_second(bitrate_kbps));
    fill_bits_ = buffer_bits_ > 0 ? fill_bits_ * buffer / buffer_bits_ : fill_bits_;
    buffer_bits_ = buffer;
}

void H264Core::shutdown() {
    converter_.reset();
    packet_.reset();
    frame_.reset();
    ctx_.reset();
    has_picture_ = false;
}
