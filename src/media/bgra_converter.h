#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <cstdint>
#include <memory>

#include "media/ffmpeg_encode.h"

// Turns BGRA frames of one size into pictures of the same size in an encoder's pixel format,
// BT.601 limited range. The 4:2:0 formats our encoders take (YUV420P, NV12) go through libyuv,
// several times faster than libswscale and free of its fast-bilinear path's horizontal drift;
// any other format goes through libswscale's fast-bilinear path.
//
// Odd sizes: the chroma planes are rounded up, and the last chroma column or row is taken from
// the one pixel column or row that is left.
class BgraConverter {
  public:
    // Nothing when the size is empty or too large, or when neither library converts BGRA into
    // `format`.
    static std::unique_ptr<BgraConverter> create(uint32_t width, uint32_t height,
                                                 AVPixelFormat format);

    BgraConverter(const BgraConverter&) = delete;
    BgraConverter& operator=(const BgraConverter&) = delete;

    // Reads `height` rows of `stride` bytes starting at `bgra`, of which the first 4 x width
    // bytes of each row are the picture (B, G, R, A); the bytes past them are never read for the
    // picture and need not be there after the last row. Writes the format's planes with their
    // row pitches, as an AVFrame holds them.
    void convert(const uint8_t* bgra, uint32_t stride, uint8_t* const planes[],
                 const int pitches[]) const;

    AVPixelFormat format() const { return format_; }

  private:
    BgraConverter(int width, int height, AVPixelFormat format, ffmpeg::ScalerPtr scaler);

    int width_;
    int height_;
    AVPixelFormat format_;
    ffmpeg::ScalerPtr scaler_;  // only for a format libyuv has no path for
};
