#pragma once

// What the encoder tests need around an encoder: synthetic BGRA frames with known regions, a
// real H.264 decoder, and a reader for the Annex-B stream.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "media/encoder.h"

struct AVCodecContext;
struct AVFrame;

// How GoogleTest names a mode in test parameters.
void PrintTo(EncodeMode mode, std::ostream* os);

namespace media_test {

// The codec context and picture of an SwEncoder or HwEncoder; null for other encoders.
const AVCodecContext* context_of(const IEncoder& encoder);
const AVFrame* frame_of(const IEncoder& encoder);

// A private option of an open or allocated codec context as text ("" when unset).
std::string private_option(const AVCodecContext* ctx, const char* key);

struct Rgb {
    uint8_t r, g, b;
};

// A frame of the test pattern: four flat colour blocks across the top half, and a light square
// on a colour gradient in the bottom half that moves 8 pixels to the right per frame.
class Pattern {
  public:
    Pattern(uint32_t width, uint32_t height);

    // `height` rows of `stride` bytes; the bytes past 4 x width in each row hold `padding`.
    std::vector<uint8_t> frame(uint32_t index, uint32_t stride, uint8_t padding = 0) const;
    std::vector<uint8_t> frame(uint32_t index) const { return frame(index, 4 * width_); }

    // The colour the pattern has at (x, y) in frame `index`.
    Rgb colour_at(uint32_t index, uint32_t x, uint32_t y) const;

    // Centres of the flat regions, far enough from every edge that chroma subsampling and the
    // codec's block edges do not reach them.
    struct Probe {
        uint32_t x, y;
    };
    std::vector<Probe> probes(uint32_t index) const;

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

  private:
    Rgb background_at(uint32_t x, uint32_t y) const;

    uint32_t width_;
    uint32_t height_;
    std::vector<uint8_t> background_;
};

// A decoded picture: the luma plane and the picture converted back to BGRA, both tightly packed.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    bool key_frame = false;
    std::vector<uint8_t> luma;
    std::vector<uint8_t> bgra;
    Rgb colour_at(uint32_t x, uint32_t y) const;
};

// FFmpeg's H.264 decoder, fed each encode call's output as one packet.
class Decoder {
  public:
    Decoder();
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Every picture the bytes complete; fails the test when the decoder rejects them.
    std::vector<Picture> decode(const std::vector<uint8_t>& annexb);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The luma plane an encoder is given for this BGRA frame: the same conversion the encoders use,
// so comparing against it measures the codec's loss alone.
std::vector<uint8_t> reference_luma(const std::vector<uint8_t>& bgra, uint32_t width,
                                    uint32_t height);

// Peak signal-to-noise ratio of two 8-bit planes, in dB (infinite when they are equal).
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// The NAL unit types of an Annex-B byte stream, in order; empty when the bytes do not start
// with a start code.
std::vector<int> nal_types(const std::vector<uint8_t>& annexb);

// One encode call as the caller saw it.
struct Call {
    bool result = false;
    bool is_keyframe = false;
    std::vector<uint8_t> out;
};

// A clock for an encoder's stamps that moves on by one frame interval at every reading, as if
// each picture came on time at `fps`: the encoders' rate control reads time from the stamps,
// and a test encodes far faster than that.
std::function<std::chrono::steady_clock::time_point()> frame_clock(uint32_t fps);

// Encodes frames 0 .. count-1 of the pattern, each through a fresh output vector.
std::vector<Call> encode_pattern(IEncoder& encoder, const Pattern& pattern, uint32_t count);

}  // namespace media_test
