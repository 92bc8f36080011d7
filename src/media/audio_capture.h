#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// Interleaved 32-bit float samples (sample count × channels × 4 bytes), their rate and channel
// count. Called on the audio capture's serial queue.
using AudioBufferHandler =
    std::function<void(const std::vector<uint8_t>& pcm, uint32_t sample_rate, uint16_t channels)>;

// System-audio capture.
class IAudioCapture {
  public:
    virtual ~IAudioCapture() = default;
    virtual bool initialize() = 0;
    // Starts delivering buffers to the handler; does not wait for the stream to start.
    virtual void start(AudioBufferHandler handler) = 0;
    // Ends delivery; may be called again.
    virtual void stop() = 0;
    virtual uint32_t sample_rate() const = 0;
    virtual uint16_t channels() const = 0;
};
