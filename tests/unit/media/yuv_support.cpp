/*
 * Builds repeatable BGRA test pictures and two YUV 4:2:0 references for the conversion under test.
 * One reference is BT.601 limited range computed in double precision; the other is libswscale's
 * BGRA to YUV420P conversion. A reader also copies an AVFrame's planes into the same layout.
 * Pictures start from blank(), whose stride is 4 × width, and are filled through put(), which
 * writes the bytes as B, G, R and then opaque alpha; with_stride() copies a picture onto padded
 * rows. Every Yuv420 is sized by planes_for(), so the three producers of planes can be compared
 * byte for byte.
 */
#include "yuv_support.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>

#include "media/ffmpeg_encode.h"

namespace media_test {

namespace {

// Rounds to the nearest integer before clamping, so 255.4 gives 255, 260.4 is clamped to 255, and
// -3.6 rounds to -4 and then clamps to 0.
uint8_t to_byte(double value) {
    return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

void put(Bgra& picture, uint32_t x, uint32_t y, double r, double g, double b) {
    uint8_t* p = picture.pixel(x, y);
    p[0] = to_byte(b);
    p[1] = to_byte(g);
    p[2] = to_byte(r);
    p[3] = 255;
}

Bgra blank(uint32_t width, uint32_t height) {
    // The bytes start zeroed, so alpha stays 0 until put() writes the pixel.
    return {width, height, 4 * width, std::vector<uint8_t>(size_t{4} * width * height)};
}

Yuv420 planes_for(uint32_t width, uint32_t height) {
    // Chroma planes take the rounded-up half size: a 5 x 3 picture gets 15 luma bytes and 3 x 2 =
    // 6 bytes in each of u and v.
    Yuv420 yuv{width, height, {}, {}, {}};
    yuv.y.resize(size_t{width} * height);
    yuv.u.resize(size_t{yuv.chroma_width()} * yuv.chroma_height());
    yuv.v.resize(yuv.u.size());
    return yuv;
}

}  // namespace

Bgra natural_image(uint32_t width, uint32_t height) {
    Bgra picture = blank(width, height);
    // The seed restarts at 1 on each call, so the same size always gets the same grain.
    uint32_t seed = 1;
    auto grain = [&seed] {
        // Linear congruential step. The seed's top byte, 0..255, is centred and divided by 12,
        // giving grain from about -10.7 to +10.6.
        seed = seed * 1664525u + 1013904223u;
        return (static_cast<int>(seed >> 24) - 128) / 12.0;
    };
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const double fx = static_cast<double>(x) / width;
            const double fy = static_cast<double>(y) / height;
            double r = 128 + 100 * std::sin(fx * 6.1 + fy * 2.3);
            double g = 128 + 90 * std::sin(fx * 3.7 - fy * 5.1 + 1);
            double b = 128 + 80 * std::cos(fx * 2.9 + fy * 4.4);
            const double dx = fx - 0.6;
            const double dy = fy - 0.4;
            // A disc of radius 0.2 around (0.6, 0.4) in fractional coordinates, so on a non-square
            // picture it is stretched into an ellipse.
            if (dx * dx + dy * dy < 0.04) {
                r = 230, g = 200, b = 40;
            }
            // Dark stripes 60 pixels wide, one every 200 pixels, across the bottom 30 %. They are
            // set after the disc, so they win where the two overlap.
            if (x % 200 < 60 && fy > 0.7) {
                r = 20, g = 30, b = 60;
            }
            // The same grain value goes to all three channels; sums outside 0..255 are clamped by
            // to_byte.
            const double n = grain();
            put(picture, x, y, r + n, g + n, b + n);
        }
    }
    return picture;
}

Bgra animation_frame(uint32_t width, uint32_t height, uint32_t n) {
    Bgra picture = blank(width, height);
    auto rect = [&](uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t rgb) {
        // Clipped at the right and bottom edges, so a rectangle that runs past them is cut off,
        // not wrapped.
        for (uint32_t y = y0; y < std::min(y0 + h, height); ++y) {
            for (uint32_t x = x0; x < std::min(x0 + w, width); ++x) {
                put(picture, x, y, (rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff);
            }
        }
    };
    constexpr uint32_t kBlock = 48;
    // Every channel of the background is 0x30 + n % 64, which is 48 to 111, so adding to all three
    // channels at once never carries into the next one.
    rect(0, 0, width, height, 0x303030 + (n % 64) * 0x010101);
    const uint32_t colours[] = {0xE04040, 0x40C040, 0x4060E0, 0xE0C040};
    for (uint32_t i = 0; i < 4; ++i) {
        // Bar i moves 8 + 4i pixels per frame from a start i quarters across. With width 640, bar
        // 1 at frame 10 starts at (10 × 12 + 160) % 640 = 280.
        const uint32_t x = (n * (8 + 4 * i) + i * width / 4) % width;
        rect(x, kBlock + i * (height / 4), width / 8, height / 4 - 8, colours[i]);
    }
    // Frame number in binary, least significant bit leftmost, one 48-pixel block per bit. At width
    // 640, blocks 0..12 are whole, block 13 is cut to 16 pixels, and blocks 14 and 15 start past
    // the edge and are not drawn.
    for (uint32_t bit = 0; bit < 16; ++bit) {
        rect(bit * kBlock, 0, kBlock, kBlock, (n >> bit) & 1 ? 0xFFFFFF : 0x000000);
    }
    return picture;
}

Bgra with_stride(const Bgra& picture, uint32_t stride) {
    const size_t row = size_t{4} * picture.width;
    Bgra padded{picture.width, picture.height, stride, {}};
    // The buffer ends right after the last row's pixels, so that row has no padding behind it.
    padded.bytes.resize(static_cast<size_t>(stride) * (picture.height - 1) + row);
    // First fills every byte, padding included, with fixed-seed noise, then copies each row's
    // pixels over it, so only the gaps between rows keep noise.
    uint32_t seed = 99;
    for (auto& byte : padded.bytes) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(seed >> 16);
    }
    for (uint32_t y = 0; y < picture.height; ++y) {
        std::copy_n(picture.pixel(0, y), row, padded.pixel(0, y));
    }
    return padded;
}

Yuv420 exact_bt601(const Bgra& picture) {
    Yuv420 yuv = planes_for(picture.width, picture.height);
    for (uint32_t y = 0; y < picture.height; ++y) {
        for (uint32_t x = 0; x < picture.width; ++x) {
            const uint8_t* p = picture.pixel(x, y);
            // Source bytes are B, G, R, so p[2] is red; the limited-range weights map 0..255 RGB
            // into 16..235.
            yuv.y[size_t{y} * picture.width + x] =
                to_byte(16 + (65.481 * p[2] + 128.553 * p[1] + 24.966 * p[0]) / 255);
        }
    }
    for (uint32_t cy = 0; cy < yuv.chroma_height(); ++cy) {
        for (uint32_t cx = 0; cx < yuv.chroma_width(); ++cx) {
            double r = 0, g = 0, b = 0;
            int count = 0;
            // Sums the up to four source pixels of this chroma block. At an odd size the last
            // block column or row holds fewer pixels: in a 5 x 3 picture, block (2, 1) covers only
            // pixel (4, 2), so count is 1.
            for (uint32_t y = 2 * cy; y < std::min(2 * cy + 2, picture.height); ++y) {
                for (uint32_t x = 2 * cx; x < std::min(2 * cx + 2, picture.width); ++x) {
                    const uint8_t* p = picture.pixel(x, y);
                    b += p[0], g += p[1], r += p[2];
                    ++count;
                }
            }
            // RGB is averaged first and converted once, so each chroma value is rounded only a
            // single time.
            r /= count, g /= count, b /= count;
            const size_t i = size_t{cy} * yuv.chroma_width() + cx;
            yuv.u[i] = to_byte(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255);
            yuv.v[i] = to_byte(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255);
        }
    }
    return yuv;
}

Yuv420 swscale_yuv420(const Bgra& picture, int flags) {
    Yuv420 yuv = planes_for(picture.width, picture.height);
    const int w = static_cast<int>(picture.width);
    const int h = static_cast<int>(picture.height);
    ffmpeg::ScalerPtr scaler(sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_YUV420P, flags,
                                            nullptr, nullptr, nullptr));
    // sws_getContext gives null when it cannot set up this conversion. The failure is recorded
    // without ending the test, and zero-filled planes are returned.
    if (!scaler) {
        ADD_FAILURE() << "libswscale does not convert " << w << "x" << h;
        return yuv;
    }
    const uint8_t* const source[1] = {picture.bytes.data()};
    // The source pitch is the picture's own stride, so padded pictures from with_stride are read
    // row by row.
    const int source_pitch[1] = {static_cast<int>(picture.stride)};
    uint8_t* const planes[3] = {yuv.y.data(), yuv.u.data(), yuv.v.data()};
    const int cw = static_cast<int>(yuv.chroma_width());
    // Destination pitches are tight and match the plane sizes planes_for allocated.
    const int pitches[3] = {w, cw, cw};
    sws_scale(scaler.get(), source, source_pitch, 0, h, planes, pitches);
    return yuv;
}

Yuv420 planes_of(const AVFrame& frame) {
    Yuv420 yuv =
        planes_for(static_cast<uint32_t>(frame.width), static_cast<uint32_t>(frame.height));
    const bool nv12 = frame.format == AV_PIX_FMT_NV12;
    // Copies row by row because linesize may be larger than the width; only the first width bytes
    // of each row are kept.
    for (uint32_t y = 0; y < yuv.height; ++y) {
        std::copy_n(frame.data[0] + static_cast<ptrdiff_t>(y) * frame.linesize[0], yuv.width,
                    yuv.y.begin() + static_cast<ptrdiff_t>(y) * yuv.width);
    }
    for (uint32_t y = 0; y < yuv.chroma_height(); ++y) {
        for (uint32_t x = 0; x < yuv.chroma_width(); ++x) {
            const size_t i = size_t{y} * yuv.chroma_width() + x;
            // NV12 keeps interleaved U, V pairs in one chroma plane. Any other format is read as
            // three separate planes, as YUV420P has.
            if (nv12) {
                const uint8_t* uv = frame.data[1] + static_cast<ptrdiff_t>(y) * frame.linesize[1];
                yuv.u[i] = uv[2 * x];
                yuv.v[i] = uv[2 * x + 1];
            } else {
                yuv.u[i] = frame.data[1][static_cast<ptrdiff_t>(y) * frame.linesize[1] + x];
                yuv.v[i] = frame.data[2][static_cast<ptrdiff_t>(y) * frame.linesize[2] + x];
            }
        }
    }
    return yuv;
}

}  // namespace media_test
