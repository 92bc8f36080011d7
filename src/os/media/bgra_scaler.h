#pragma once

// Scales 32-bit BGRA (or BGRX) pictures of one size into another, as the platform's stream
// does when the display no longer has the size the stream was configured for: the picture is
// fitted within the frame with its aspect ratio kept, centred, and the rest is black.
// Bilinear; the weights are worked out once for the pair of sizes.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace os::media {

class BgraScaler {
  public:
    BgraScaler(uint32_t source_width, uint32_t source_height, uint32_t frame_width,
               uint32_t frame_height);

    // Fills the frame (frame_height rows of `frame_bytes_per_row`) from the source picture.
    void scale(const uint8_t* source, size_t source_bytes_per_row, uint8_t* frame,
               size_t frame_bytes_per_row) const;

    // Where the picture lands within the frame.
    uint32_t left() const { return left_; }
    uint32_t top() const { return top_; }
    uint32_t fitted_width() const { return static_cast<uint32_t>(columns_.size()); }
    uint32_t fitted_height() const { return static_cast<uint32_t>(rows_.size()); }

  private:
    // A frame coordinate's two source neighbours and the weight (0..256) of the second.
    struct Tap {
        uint32_t first;
        uint32_t second;
        uint32_t weight;
    };
    static std::vector<Tap> taps(uint32_t source, uint32_t fitted);

    uint32_t frame_width_;
    uint32_t frame_height_;
    uint32_t left_ = 0;
    uint32_t top_ = 0;
    std::vector<Tap> columns_;
    std::vector<Tap> rows_;
};

}  // namespace os::media
