#pragma once

// Test pictures for the colour conversion and the references it is held against: BT.601
// limited range computed in double precision, and libswscale's BGRA to YUV420P conversion.

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVFrame;

namespace media_test {

// A BGRA picture: `height` rows of `stride` bytes, of which the first 4 x width are pixels.
struct Bgra {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    std::vector<uint8_t> bytes;

    uint8_t* pixel(uint32_t x, uint32_t y) {
        return bytes.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
    }
    const uint8_t* pixel(uint32_t x, uint32_t y) const {
        return bytes.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
    }
};

// Photo-like content, the same for the same size: smooth colour waves over the whole picture,
// grain on every pixel, and hard edges (a disc, dark stripes) that subsampling has to average.
Bgra natural_image(uint32_t width, uint32_t height);

// Frame n of the animation the end-to-end benchmark paints: a background whose shade changes,
// four moving coloured bars and the frame counter's black and white blocks along the top.
Bgra animation_frame(uint32_t width, uint32_t height, uint32_t n);

// The same pixels with rows `stride` bytes apart; the bytes between rows are noise. The last
// row ends with its last pixel, so a read past it shows under ASan.
Bgra with_stride(const Bgra& picture, uint32_t stride);

// 4:2:0 planes, tightly packed; chroma planes of (width + 1) / 2 x (height + 1) / 2.
struct Yuv420 {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> y;
    std::vector<uint8_t> u;
    std::vector<uint8_t> v;

    uint32_t chroma_width() const { return (width + 1) / 2; }
    uint32_t chroma_height() const { return (height + 1) / 2; }
};

// BT.601 limited range in double precision, rounded once: luma per pixel, chroma from the mean
// of each 2 x 2 block (the block's missing column or row, at an odd size, left out).
Yuv420 exact_bt601(const Bgra& picture);

// libswscale's conversion to YUV420P at the same size with the given method (SWS_* flags).
Yuv420 swscale_yuv420(const Bgra& picture, int flags);

// The planes of a YUV420P or NV12 picture, NV12's interleaved chroma split apart.
Yuv420 planes_of(const AVFrame& frame);

}  // namespace media_test
