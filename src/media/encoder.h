#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The two tunings an encoder can be opened with. Only Video is told apart: every other value,
// whatever a viewer sent, gets the low-latency tuning.
enum class EncodeMode : int32_t {
    LowLatency = 0,
    Video = 1,
};

// 4:2:0 pictures have even sides, and x264 refuses any other: an encoder opened for an odd
// width or height encodes the largest even picture within it, leaving out the frame's last
// column or row. This is the size of the pictures it puts out.
constexpr uint32_t encoded_size(uint32_t pixels) {
    return pixels & ~1u;
}

// One H.264 encoder: BGRA frames of the size given to initialize go in, the Annex-B bytes of the
// packets ready after each frame come out. Owned and called by the agent thread alone.
class IEncoder {
  public:
    virtual ~IEncoder() = default;

    // Opens the encoder for frames of exactly width x height pixels, of which it encodes
    // encoded_size(width) x encoded_size(height); true when encode may follow.
    virtual bool initialize(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_kbps,
                            EncodeMode mode) = 0;

    // Encodes one frame: `bgra` holds height rows of `stride` bytes, each row at least
    // 4 x width bytes. On success `out` holds every packet the encoder released, end to end, and
    // `is_keyframe` tells whether one of them is a key frame; a frame the encoder only buffered
    // gives false with `out` empty.
    virtual bool encode(const uint8_t* bgra, uint32_t stride, std::vector<uint8_t>& out,
                        bool& is_keyframe) = 0;

    // Encodes the picture of the last encode call once more, for a screen that has not changed
    // since: the encoder refines what it sent of it, and lets out what it held back. It counts
    // as no new frame (no periodic key frame comes of it), yet a key frame asked for comes out
    // with it. Same result as encode; false when there is no last picture.
    virtual bool encode_again(std::vector<uint8_t>& out, bool& is_keyframe) = 0;

    // True when encoding the last picture again would bring the viewers next to nothing: what
    // came out last was small while the rate allowed much more.
    virtual bool settled() const = 0;

    // Lets out the next frame the encoder holds back, without taking a new one: true with its
    // bytes, false once there is none left. After the first call the encoder takes no more
    // frames; it is drained before it is replaced, so that nothing it held is lost.
    virtual bool drain(std::vector<uint8_t>& out, bool& is_keyframe) = 0;

    // Frames taken in by encode whose packets have not come out yet. An encoder that looks
    // ahead, or works on several frames at once, holds some back; they come out only as more
    // frames go in.
    virtual uint32_t held_frames() const = 0;

    // Makes the next frame given to encode a key frame (with the parameter sets ahead of it),
    // for a viewer that cannot decode the stream until one comes. An encoder that holds frames
    // back puts it out in its turn. The periodic key frames go on as before.
    virtual void request_key_frame() = 0;

    // Changes the target bit rate of the open encoder without reopening it.
    virtual void set_bitrate(uint32_t bitrate_kbps) = 0;

    // Releases every codec object; safe to call again.
    virtual void shutdown() = 0;

    virtual std::string name() const = 0;
};
