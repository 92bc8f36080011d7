/*
 * Scales a BGRA picture into a frame of fixed size using bilinear taps worked out in advance. The
 * constructor fits the source within the frame with its aspect ratio kept and records the black
 * margins as left_ and top_. It then builds one tap for each fitted column and one for each fitted
 * row. scale blends the two neighbours above and the two below each fitted pixel, then blends
 * those two results, and paints every other frame pixel opaque black.
 */
#include "os/media/bgra_scaler.h"

#include <algorithm>

namespace os::media {

namespace {

constexpr uint32_t kBlack = 0xff000000;

// Blends each of the four bytes separately as a·(256−weight) + b·weight, rounded. For example,
// bytes 0 and 255 at weight 128 give (32640+128)>>8 = 128. Each lane stays at most 255
// (255·256+128 = 65408), so no byte spills into the next.
uint32_t mix(uint32_t a, uint32_t b, uint32_t weight) {
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        uint32_t x = (a >> shift) & 0xff;
        uint32_t y = (b >> shift) & 0xff;
        out |= ((x * (256 - weight) + y * weight + 128) >> 8) << shift;
    }
    return out;
}

}  // namespace

BgraScaler::BgraScaler(uint32_t source_width, uint32_t source_height, uint32_t frame_width,
                       uint32_t frame_height)
    : frame_width_(frame_width), frame_height_(frame_height) {
    // With any side zero the taps stay empty, so scale paints every row black.
    if (source_width == 0 || source_height == 0 || frame_width == 0 || frame_height == 0) {
        return;
    }
    // The larger of the two fits exactly; the other side is rounded to the nearest pixel.
    uint64_t fitted_width = frame_width;
    uint64_t fitted_height = frame_height;
    // Compares the aspect ratios by cross-multiplying in 64 bits. For example, 1920×1080 into
    // 1280×1024 gives 1966080 > 1382400, so the width fits exactly, height = (1080·1280+960)/1920
    // = 720 and top = (1024−720)/2 = 152.
    if (uint64_t(source_width) * frame_height > uint64_t(frame_width) * source_height) {
        fitted_height = (uint64_t(source_height) * frame_width + source_width / 2) / source_width;
    } else {
        fitted_width = (uint64_t(source_width) * frame_height + source_height / 2) / source_height;
    }
    fitted_width = std::max<uint64_t>(fitted_width, 1);
    fitted_height = std::max<uint64_t>(fitted_height, 1);
    left_ = static_cast<uint32_t>((frame_width - fitted_width) / 2);
    top_ = static_cast<uint32_t>((frame_height - fitted_height) / 2);
    columns_ = taps(source_width, static_cast<uint32_t>(fitted_width));
    rows_ = taps(source_height, static_cast<uint32_t>(fitted_height));
}

std::vector<BgraScaler::Tap> BgraScaler::taps(uint32_t source, uint32_t fitted) {
    std::vector<Tap> out(fitted);
    for (uint32_t i = 0; i < fitted; ++i) {
        // The centre of frame pixel i, in source pixels, in 1/256ths.
        int64_t centre = ((2 * int64_t(i) + 1) * source * 256) / (2 * int64_t(fitted)) - 128;
        // The clamp makes edge pixels repeat the outermost source pixel. For example, with source
        // 4 and fitted 2, the centres 128 and 640 give the taps (0,1,128) and (2,3,128).
        centre = std::clamp<int64_t>(centre, 0, int64_t(source - 1) * 256);
        uint32_t first = static_cast<uint32_t>(centre >> 8);
        out[i] = Tap{first, std::min(first + 1, source - 1), static_cast<uint32_t>(centre & 255)};
    }
    return out;
}

void BgraScaler::scale(const uint8_t* source, size_t source_bytes_per_row, uint8_t* frame,
                       size_t frame_bytes_per_row) const {
    for (uint32_t y = 0; y < frame_height_; ++y) {
        auto* out = reinterpret_cast<uint32_t*>(frame + y * frame_bytes_per_row);
        if (y < top_ || y >= top_ + rows_.size()) {
            std::fill_n(out, frame_width_, kBlack);
            continue;
        }
        const Tap& row = rows_[y - top_];
        const auto* above =
            reinterpret_cast<const uint32_t*>(source + row.first * source_bytes_per_row);
        const auto* below =
            reinterpret_cast<const uint32_t*>(source + row.second * source_bytes_per_row);
        std::fill_n(out, left_, kBlack);
        for (size_t x = 0; x < columns_.size(); ++x) {
            const Tap& column = columns_[x];
            uint32_t top = mix(above[column.first], above[column.second], column.weight);
            uint32_t bottom = mix(below[column.first], below[column.second], column.weight);
            out[left_ + x] = mix(top, bottom, row.weight);
        }
        std::fill(out + left_ + columns_.size(), out + frame_width_, kBlack);
    }
}

}  // namespace os::media
