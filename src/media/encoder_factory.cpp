/*
 * Builds an opened encoder. It tries each available named hardware encoder in order, then falls
 * back to x264, and returns null when none opens.
 */
#include "media/encoder_factory.h"

#include <spdlog/spdlog.h>

#include "media/hw_encoder.h"
#include "media/sw_encoder.h"

std::unique_ptr<IEncoder> EncoderFactory::create_best_encoder(uint32_t width, uint32_t height,
                                                              uint32_t fps, uint32_t bitrate_kbps,
                                                              EncodeMode mode) {
    // The only hardware encoder the best choice tries.
    const std::vector<std::string> candidates{"h264_videotoolbox"};
    return create_from_candidates(candidates, width, height, fps, bitrate_kbps, mode);
}

std::unique_ptr<IEncoder> EncoderFactory::create_from_candidates(
    const std::vector<std::string>& candidates, uint32_t width, uint32_t height, uint32_t fps,
    uint32_t bitrate_kbps, EncodeMode mode) {
    for (const auto& codec_name : candidates) {
        if (!HwEncoder::is_available(codec_name)) {
            continue;
        }
        // A hardware encoder that fails to open is destroyed as its pointer leaves scope at the
        // end of this iteration.
        std::unique_ptr<IEncoder> encoder = std::make_unique<HwEncoder>(codec_name);
        if (encoder->initialize(width, height, fps, bitrate_kbps, mode)) {
            spdlog::info("Using hardware encoder: {}", encoder->name());
            return encoder;
        }
        spdlog::warn("Hardware encoder {} failed to initialize, trying next", codec_name);
    }
    spdlog::info("No hardware encoder available, falling back to x264");

    // x264 is also the choice when no candidates are given or none is available.
    std::unique_ptr<IEncoder> encoder = std::make_unique<SwEncoder>();
    if (encoder->initialize(width, height, fps, bitrate_kbps, mode)) {
        return encoder;
    }
    spdlog::error("No suitable encoder found");
    return nullptr;
}
