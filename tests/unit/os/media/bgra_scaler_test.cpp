// The scaling of a display whose size differs from its stream's: the picture fitted with its
// aspect ratio kept, centred between black bars, and its colours carried over.
#include "os/media/bgra_scaler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using os::media::BgraScaler;

constexpr uint32_t kBlack = 0xff000000;

// Four flat quadrants, the way a test screen shows them.
std::vector<uint32_t> quadrants(uint32_t width, uint32_t height) {
    // Indexed by (lower half) * 2 + (right half), giving 0 top-left, 1 top-right, 2 bottom-left
    // and 3 bottom-right. With width 5, x >= 2 counts as the right half.
    const uint32_t colours[4] = {0xffc83232, 0xff32c832, 0xff3232c8, 0xffc8c832};
    std::vector<uint32_t> pixels(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            pixels[size_t(y) * width + x] = colours[(y >= height / 2) * 2 + (x >= width / 2)];
        }
    }
    return pixels;
}

// Source size, frame size, and where the fitted picture lands in the frame.
struct FitCase {
    const char* name;
    uint32_t source_width, source_height;
    uint32_t frame_width, frame_height;
    uint32_t left, top, fitted_width, fitted_height;
};

class BgraScalerFit : public testing::TestWithParam<FitCase> {};

TEST_P(BgraScalerFit, FitsThePictureBetweenBlackBars) {
    const auto& c = GetParam();
    BgraScaler scaler(c.source_width, c.source_height, c.frame_width, c.frame_height);
    EXPECT_EQ(scaler.left(), c.left);
    EXPECT_EQ(scaler.top(), c.top);
    EXPECT_EQ(scaler.fitted_width(), c.fitted_width);
    EXPECT_EQ(scaler.fitted_height(), c.fitted_height);

    const auto source = quadrants(c.source_width, c.source_height);
    // Rows with padding on both sides, filled with a colour no pixel may keep.
    const size_t source_row = 4 * c.source_width + 12;
    const size_t frame_row = 4 * c.frame_width + 20;
    std::vector<uint8_t> in(source_row * c.source_height, 0x77);
    for (uint32_t y = 0; y < c.source_height; ++y) {
        std::memcpy(&in[y * source_row], &source[size_t(y) * c.source_width], 4 * c.source_width);
    }
    std::vector<uint8_t> out(frame_row * c.frame_height, 0x77);
    scaler.scale(in.data(), source_row, out.data(), frame_row);

    // The ideal result is the same quadrant pattern drawn directly at the fitted size.
    const auto expected = quadrants(c.fitted_width, c.fitted_height);
    for (uint32_t y = 0; y < c.frame_height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(&out[y * frame_row]);
        for (uint32_t x = 0; x < c.frame_width; ++x) {
            const bool inside = x >= c.left && x < c.left + c.fitted_width && y >= c.top &&
                                y < c.top + c.fitted_height;
            if (!inside) {
                ASSERT_EQ(row[x], kBlack) << x << "," << y;
                continue;
            }
            // Away from the quadrants' edges, where neighbours blend, the colours are exact.
            const uint32_t fx = x - c.left;
            const uint32_t fy = y - c.top;
            const uint32_t hw = c.fitted_width / 2;
            const uint32_t hh = c.fitted_height / 2;
            // Skips pixels within 2 of either halfway line, where scaled neighbours blend.
            if ((fx + 2 >= hw && fx <= hw + 2) || (fy + 2 >= hh && fy <= hh + 2)) {
                continue;
            }
            ASSERT_EQ(row[x], expected[size_t(fy) * c.fitted_width + fx]) << x << "," << y;
        }
        // The byte just past the last pixel of each frame row must keep its 0x77 fill.
        EXPECT_EQ(out[y * frame_row + 4 * c.frame_width], 0x77) << "row padding written";
    }
}

// 1280x1024 into 1024x768 is limited by height: 768 * 1280 / 1024 = 960 wide, so left = (1024 -
// 960) / 2 = 32. 1920x1080 is limited by width: 1024 * 1080 / 1920 = 576 high, so top = (768 -
// 576) / 2 = 96.
INSTANTIATE_TEST_SUITE_P(
    Cases, BgraScalerFit,
    testing::Values(FitCase{"same_aspect_smaller", 800, 600, 1024, 768, 0, 0, 1024, 768},
                    FitCase{"same_aspect_larger", 2048, 1536, 1024, 768, 0, 0, 1024, 768},
                    FitCase{"taller_gets_side_bars", 1280, 1024, 1024, 768, 32, 0, 960, 768},
                    FitCase{"wider_gets_top_and_bottom_bars", 1920, 1080, 1024, 768, 0, 96, 1024,
                            576},
                    FitCase{"same_size", 64, 48, 64, 48, 0, 0, 64, 48}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
