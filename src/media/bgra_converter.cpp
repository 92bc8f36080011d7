#include "media/bgra_converter.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <libyuv/convert_from_argb.h>

#include <climits>
#include <utility>

namespace {

bool libyuv_converts_to(AVPixelFormat format) {
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_NV12;
}

}  // namespace

std::unique_ptr<BgraConverter> BgraConverter::create(uint32_t width, uint32_t height,
                                                     AVPixelFormat format) {
    // Both libraries take sizes and row pitches as int.
    if (width == 0 || height == 0 || width > INT_MAX / 4 || height > INT_MAX) {
        return nullptr;
    }
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    ffmpeg::ScalerPtr scaler;
    if (!libyuv_converts_to(format)) {
        // libswscale asserts on a format outside its table instead of failing.
        if (!sws_isSupportedOutput(format)) {
            return nullptr;
        }
        // Full-resolution chroma input: without it the fast path reads RGB chroma in pixel
        // pairs, and at an odd width the pair of the last pixel lies past the row, in the
        // padding or, on the last row, past the frame.
        scaler.reset(sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, format,
                                    SWS_FAST_BILINEAR | SWS_FULL_CHR_H_INP, nullptr, nullptr,
                                    nullptr));
        if (!scaler) {
            return nullptr;
        }
    }
    return std::unique_ptr<BgraConverter>(new BgraConverter(w, h, format, std::move(scaler)));
}

BgraConverter::BgraConverter(int width, int height, AVPixelFormat format, ffmpeg::ScalerPtr scaler)
    : width_(width), height_(height), format_(format), scaler_(std::move(scaler)) {}

void BgraConverter::convert(const uint8_t* bgra, uint32_t stride, uint8_t* const planes[],
                            const int pitches[]) const {
    const int pitch = static_cast<int>(stride);
    // libyuv names formats by their 32-bit words, least significant byte first: its ARGB is
    // B, G, R, A in memory, which is our BGRA.
    switch (format_) {
        case AV_PIX_FMT_YUV420P:
            libyuv::ARGBToI420(bgra, pitch, planes[0], pitches[0], planes[1], pitches[1], planes[2],
                               pitches[2], width_, height_);
            return;
        case AV_PIX_FMT_NV12:
            libyuv::ARGBToNV12(bgra, pitch, planes[0], pitches[0], planes[1], pitches[1], width_,
                               height_);
            return;
        default:
            break;
    }
    const uint8_t* const source[1] = {bgra};
    const int source_pitch[1] = {pitch};
    sws_scale(scaler_.get(), source, source_pitch, 0, height_, planes, pitches);
}
