#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/encoder.h"

// Chooses the video encoder: the first hardware encoder that is there and opens with the
// requested settings, else x264.
class EncoderFactory {
  public:
    // An encoder initialised with exactly these arguments, or none when not even x264 opens.
    static std::unique_ptr<IEncoder> create_best_encoder(uint32_t width, uint32_t height,
                                                         uint32_t fps, uint32_t bitrate_kbps,
                                                         EncodeMode mode);

    // The same choice over the given hardware encoder names, tried in their order.
    static std::unique_ptr<IEncoder> create_from_candidates(
        const std::vector<std::string>& candidates, uint32_t width, uint32_t height, uint32_t fps,
        uint32_t bitrate_kbps, EncodeMode mode);
};
