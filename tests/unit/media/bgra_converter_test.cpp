// BgraConverter against BT.601 computed in double precision and against libswscale: picture
// quality, row padding, odd sizes and the formats left to libswscale.
#include "media/bgra_converter.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

#include "h264_support.h"
#include "media/ffmpeg_encode.h"
#include "yuv_support.h"

namespace {

using media_test::Bgra;
using media_test::Yuv420;

// The picture an encoder hands to its codec, filled with a value no conversion of our content
// writes everywhere, so a sample the converter leaves out shows.
ffmpeg::FramePtr garbage_picture(AVPixelFormat format, uint32_t width, uint32_t height) {
    ffmpeg::FramePtr frame(av_frame_alloc());
    frame->format = format;
    frame->width = static_cast<int>(width);
    frame->height = static_cast<int>(height);
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        ADD_FAILURE() << "no picture buffers";
        return nullptr;
    }
    for (int i = 0; i < AV_NUM_DATA_POINTERS && frame->buf[i]; ++i) {
        std::fill_n(frame->buf[i]->data, frame->buf[i]->size, uint8_t{0xCD});
    }
    return frame;
}

// Converts the picture's geometry from `bytes`, by default its own.
ffmpeg::FramePtr convert(const Bgra& picture, AVPixelFormat format,
                         const uint8_t* bytes = nullptr) {
    auto converter = BgraConverter::create(picture.width, picture.height, format);
    if (!converter) {
        ADD_FAILURE() << "no converter to " << format;
        return nullptr;
    }
    auto frame = garbage_picture(format, picture.width, picture.height);
    converter->convert(bytes ? bytes : picture.bytes.data(), picture.stride, frame->data,
                       frame->linesize);
    return frame;
}

// A copy of a picture's bytes that ends where a page ends, with no page mapped after it: a read
// past the picture's last pixel stops the test with a fault in every build, also inside the
// conversion libraries, which the sanitizers do not see into.
class PageEndCopy {
  public:
    explicit PageEndCopy(const std::vector<uint8_t>& bytes) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t pages = (bytes.size() + page - 1) / page;
        size_ = (pages + 1) * page;
        void* mapped =
            mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            ADD_FAILURE() << "mmap";
            return;
        }
        base_ = static_cast<uint8_t*>(mapped);
        mprotect(base_ + pages * page, page, PROT_NONE);
        data_ = base_ + pages * page - bytes.size();
        std::copy(bytes.begin(), bytes.end(), data_);
    }
    ~PageEndCopy() {
        if (base_) {
            munmap(base_, size_);
        }
    }
    PageEndCopy(const PageEndCopy&) = delete;
    PageEndCopy& operator=(const PageEndCopy&) = delete;

    const uint8_t* data() const { return data_; }

  private:
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

Yuv420 convert_420(const Bgra& picture, AVPixelFormat format) {
    const auto frame = convert(picture, format);
    return frame ? media_test::planes_of(*frame) : Yuv420{};
}

// Every sample of every plane, rows packed.
std::vector<uint8_t> picture_bytes(const AVFrame& frame) {
    const auto format = static_cast<AVPixelFormat>(frame.format);
    std::vector<uint8_t> bytes(
        static_cast<size_t>(av_image_get_buffer_size(format, frame.width, frame.height, 1)));
    av_image_copy_to_buffer(bytes.data(), static_cast<int>(bytes.size()), frame.data,
                            frame.linesize, format, frame.width, frame.height, 1);
    return bytes;
}

// --- Picture quality ------------------------------------------------------------------------

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr double kMinPsnr = 45.0;

enum class Content { Natural, Animation };
enum class Reference { Exact, SwscaleBilinear, SwscaleFastBilinear };

struct QualityCase {
    const char* label;
    Content content;
    Reference reference;
};

void PrintTo(const QualityCase& c, std::ostream* os) {
    *os << c.label;
}

// libswscale's fast-bilinear method, the encoders' conversion before libyuv, steps through each
// row slightly faster than one source pixel per output pixel, so its picture slides left by up
// to about half a pixel towards the right edge of a 1920-pixel row. On flat areas with straight
// edges, as in the animation, that costs little; on detailed content it alone drops the luma
// below 40 dB against the exact conversion. The natural image is therefore held against
// libswscale's bilinear method, the same conversion at the right positions, and against the
// exact one.
const QualityCase kQualityCases[] = {
    {"natural_vs_exact", Content::Natural, Reference::Exact},
    {"natural_vs_swscale_bilinear", Content::Natural, Reference::SwscaleBilinear},
    {"animation_vs_exact", Content::Animation, Reference::Exact},
    {"animation_vs_swscale_fast_bilinear", Content::Animation, Reference::SwscaleFastBilinear},
};

Yuv420 reference_for(const Bgra& picture, Reference reference) {
    switch (reference) {
        case Reference::Exact:
            return media_test::exact_bt601(picture);
        case Reference::SwscaleBilinear:
            return media_test::swscale_yuv420(picture, SWS_BILINEAR);
        case Reference::SwscaleFastBilinear:
            return media_test::swscale_yuv420(picture, SWS_FAST_BILINEAR);
    }
    return {};
}

class BgraConverterQuality : public testing::TestWithParam<QualityCase> {};

TEST_P(BgraConverterQuality, EachPlaneAbove45dB) {
    const auto& c = GetParam();
    // Animation frames far enough apart that the bars, the shade and the counter all differ.
    const std::vector<uint32_t> frames = c.content == Content::Natural
                                             ? std::vector<uint32_t>{0}
                                             : std::vector<uint32_t>{0, 13, 29, 42, 63};
    constexpr double kNone = std::numeric_limits<double>::infinity();
    double lowest[3] = {kNone, kNone, kNone};
    for (uint32_t n : frames) {
        const Bgra picture = c.content == Content::Natural
                                 ? media_test::natural_image(kWidth, kHeight)
                                 : media_test::animation_frame(kWidth, kHeight, n);
        const Yuv420 ours = convert_420(picture, AV_PIX_FMT_YUV420P);
        const Yuv420 want = reference_for(picture, c.reference);
        const double psnr[3] = {media_test::psnr(ours.y, want.y), media_test::psnr(ours.u, want.u),
                                media_test::psnr(ours.v, want.v)};
        for (int plane = 0; plane < 3; ++plane) {
            EXPECT_GT(psnr[plane], kMinPsnr) << "YUV"[plane] << " plane, frame " << n;
            lowest[plane] = std::min(lowest[plane], psnr[plane]);
        }
    }
    RecordProperty("psnr_y", std::to_string(lowest[0]));
    RecordProperty("psnr_u", std::to_string(lowest[1]));
    RecordProperty("psnr_v", std::to_string(lowest[2]));
}

INSTANTIATE_TEST_SUITE_P(BgraConverter, BgraConverterQuality, testing::ValuesIn(kQualityCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The hardware path's NV12 carries the samples of the 4:2:0 planes, only interleaved.
TEST(BgraConverter, Nv12HoldsTheSamplesOfYuv420p) {
    for (auto [width, height] : {std::pair{640u, 360u}, std::pair{161u, 97u}}) {
        const Bgra picture = media_test::natural_image(width, height);
        const Yuv420 planar = convert_420(picture, AV_PIX_FMT_YUV420P);
        const Yuv420 nv12 = convert_420(picture, AV_PIX_FMT_NV12);
        EXPECT_EQ(nv12.y, planar.y) << width << "x" << height;
        EXPECT_EQ(nv12.u, planar.u) << width << "x" << height;
        EXPECT_EQ(nv12.v, planar.v) << width << "x" << height;
    }
}

// --- Row padding --------------------------------------------------------------------------

const AVPixelFormat kFormats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_YUV444P};

std::string format_label(AVPixelFormat format) {
    switch (format) {
        case AV_PIX_FMT_YUV420P:
            return "yuv420p";
        case AV_PIX_FMT_NV12:
            return "nv12";
        case AV_PIX_FMT_YUV444P:
            return "yuv444p";
        default:
            return std::to_string(format);
    }
}

// Pitches that are no multiple of 16 (one not even of 4) at an odd width; the padding is noise,
// and the picture ends with the last row's last pixel, at the end of the mapped memory.
class BgraConverterStride : public testing::TestWithParam<std::tuple<AVPixelFormat, uint32_t>> {};

TEST_P(BgraConverterStride, PaddingNeverShowsAndNothingPastTheFrameIsRead) {
    const auto [format, extra] = GetParam();
    const Bgra tight = media_test::natural_image(161, 97);
    const Bgra padded = media_test::with_stride(tight, 4 * tight.width + extra);
    const PageEndCopy tight_at_end(tight.bytes);
    const PageEndCopy padded_at_end(padded.bytes);
    ASSERT_TRUE(tight_at_end.data() && padded_at_end.data());
    const auto want = convert(tight, format, tight_at_end.data());
    const auto got = convert(padded, format, padded_at_end.data());
    ASSERT_TRUE(want && got);
    EXPECT_EQ(picture_bytes(*got), picture_bytes(*want));
}

INSTANTIATE_TEST_SUITE_P(BgraConverter, BgraConverterStride,
                         testing::Combine(testing::ValuesIn(kFormats),
                                          testing::Values(3u, 4u, 12u, 36u, 260u)),
                         [](const auto& info) {
                             return format_label(std::get<0>(info.param)) + "_plus_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// --- The last row and column --------------------------------------------------------------

// A natural picture whose last column is red, last row blue and bottom-right pixel green: at an
// odd size the last chroma column or row comes from those pixels alone, at an even size from
// them and their neighbours.
Bgra with_coloured_edges(uint32_t width, uint32_t height) {
    Bgra picture = media_test::natural_image(width, height);
    auto paint = [&](uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
        uint8_t* p = picture.pixel(x, y);
        p[0] = b, p[1] = g, p[2] = r;
    };
    for (uint32_t y = 0; y < height; ++y) {
        paint(width - 1, y, 230, 20, 20);
    }
    for (uint32_t x = 0; x < width; ++x) {
        paint(x, height - 1, 20, 20, 230);
    }
    paint(width - 1, height - 1, 20, 230, 20);
    return picture;
}

struct EdgeCase {
    uint32_t width;
    uint32_t height;
};

class BgraConverterEdges : public testing::TestWithParam<std::tuple<AVPixelFormat, EdgeCase>> {};

// Integer matrices and the rounding of the 2 x 2 means keep every sample within 2 of the exact
// value; a left-out or misplaced sample is off by far more.
constexpr int kEdgeTolerance = 2;

TEST_P(BgraConverterEdges, LastRowAndColumnAreRight) {
    const auto [format, size] = GetParam();
    const Bgra picture = with_coloured_edges(size.width, size.height);
    const Yuv420 got = convert_420(picture, format);
    const Yuv420 want = media_test::exact_bt601(picture);
    ASSERT_EQ(got.y.size(), want.y.size());
    ASSERT_EQ(got.u.size(), want.u.size());

    auto check = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t width,
                    uint32_t x, uint32_t y, const char* plane) {
        const size_t i = size_t{y} * width + x;
        EXPECT_LE(std::abs(a[i] - b[i]), kEdgeTolerance)
            << plane << " at " << x << "," << y << ": " << int{a[i]} << " for " << int{b[i]};
    };
    for (uint32_t y = 0; y < size.height; ++y) {
        check(got.y, want.y, size.width, size.width - 1, y, "Y");
    }
    for (uint32_t x = 0; x < size.width; ++x) {
        check(got.y, want.y, size.width, x, size.height - 1, "Y");
    }
    const uint32_t cw = got.chroma_width();
    const uint32_t ch = got.chroma_height();
    for (uint32_t y = 0; y < ch; ++y) {
        check(got.u, want.u, cw, cw - 1, y, "U");
        check(got.v, want.v, cw, cw - 1, y, "V");
    }
    for (uint32_t x = 0; x < cw; ++x) {
        check(got.u, want.u, cw, x, ch - 1, "U");
        check(got.v, want.v, cw, x, ch - 1, "V");
    }
}

INSTANTIATE_TEST_SUITE_P(BgraConverter, BgraConverterEdges,
                         testing::Combine(testing::Values(AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12),
                                          testing::Values(EdgeCase{161, 97}, EdgeCase{161, 96},
                                                          EdgeCase{160, 97}, EdgeCase{160, 96},
                                                          EdgeCase{33, 17}, EdgeCase{1, 1},
                                                          EdgeCase{1921, 1081})),
                         [](const auto& info) {
                             const auto& size = std::get<1>(info.param);
                             return format_label(std::get<0>(info.param)) + "_" +
                                    std::to_string(size.width) + "x" + std::to_string(size.height);
                         });

// --- What libyuv has no path for ----------------------------------------------------------

// libswscale's fast path: its luma, and chroma at full resolution close to the exact values.
TEST(BgraConverter, OtherFormatsGoThroughLibswscale) {
    const Bgra picture = media_test::natural_image(161, 97);
    const auto frame = convert(picture, AV_PIX_FMT_YUV444P);
    ASSERT_TRUE(frame);
    std::vector<uint8_t> planes[3];
    for (int p = 0; p < 3; ++p) {
        for (uint32_t y = 0; y < picture.height; ++y) {
            const uint8_t* row = frame->data[p] + static_cast<ptrdiff_t>(y) * frame->linesize[p];
            planes[p].insert(planes[p].end(), row, row + picture.width);
        }
    }
    EXPECT_EQ(planes[0], media_test::swscale_yuv420(picture, SWS_FAST_BILINEAR).y);

    std::vector<uint8_t> exact_u;
    std::vector<uint8_t> exact_v;
    for (uint32_t y = 0; y < picture.height; ++y) {
        for (uint32_t x = 0; x < picture.width; ++x) {
            // A 1 x 1 picture's chroma is that pixel's.
            Bgra one{1, 1, 4, std::vector<uint8_t>(picture.pixel(x, y), picture.pixel(x, y) + 4)};
            const Yuv420 exact = media_test::exact_bt601(one);
            exact_u.push_back(exact.u[0]);
            exact_v.push_back(exact.v[0]);
        }
    }
    EXPECT_GT(media_test::psnr(planes[1], exact_u), kMinPsnr);
    EXPECT_GT(media_test::psnr(planes[2], exact_v), kMinPsnr);
}

struct CreateCase {
    const char* label;
    uint32_t width;
    uint32_t height;
    AVPixelFormat format;
    bool created;
};

void PrintTo(const CreateCase& c, std::ostream* os) {
    *os << c.label;
}

const CreateCase kCreateCases[] = {
    {"yuv420p", 1920, 1080, AV_PIX_FMT_YUV420P, true},
    {"nv12", 1920, 1080, AV_PIX_FMT_NV12, true},
    {"yuv444p", 1920, 1080, AV_PIX_FMT_YUV444P, true},
    {"zero_width", 0, 1080, AV_PIX_FMT_YUV420P, false},
    {"zero_height", 1920, 0, AV_PIX_FMT_NV12, false},
    {"row_too_long_for_int", 1u << 30, 2, AV_PIX_FMT_YUV420P, false},
    {"no_format", 1920, 1080, AV_PIX_FMT_NONE, false},
    {"hardware_surface", 1920, 1080, AV_PIX_FMT_VIDEOTOOLBOX, false},
};

class BgraConverterCreate : public testing::TestWithParam<CreateCase> {};

TEST_P(BgraConverterCreate, ConvertsOnlyWhatALibraryHasAPathFor) {
    const auto& c = GetParam();
    const auto converter = BgraConverter::create(c.width, c.height, c.format);
    EXPECT_EQ(converter != nullptr, c.created);
    if (converter) {
        EXPECT_EQ(converter->format(), c.format);
    }
}

INSTANTIATE_TEST_SUITE_P(BgraConverter, BgraConverterCreate, testing::ValuesIn(kCreateCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
