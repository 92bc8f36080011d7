#pragma once

// Interleaved 32-bit float audio to Opus packets of 20 ms each. Every call after construction
// comes from the audio queue, so the encoder needs no lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

struct OpusEncoder;

// Takes one packet and its length (> 0); the bytes are valid only during the call.
using OpusPacketHandler = std::function<void(const uint8_t* packet, int32_t length)>;

class OpusAudioEncoder {
  public:
    OpusAudioEncoder();
    ~OpusAudioEncoder();
    OpusAudioEncoder(const OpusAudioEncoder&) = delete;
    OpusAudioEncoder& operator=(const OpusAudioEncoder&) = delete;

    // Opens the encoder for 8000, 12000, 16000, 24000 or 48000 Hz and 1 or 2 channels; true
    // when it is ready. Only while it is not ready.
    bool init(uint32_t sample_rate, uint16_t channels);
    bool ready() const { return encoder_ != nullptr; }
    uint32_t sample_rate() const { return sample_rate_; }
    uint16_t channels() const { return channels_; }
    // Buffers `count` floats (all channels together) and passes every whole 20 ms packet to
    // `out`, in order; ignored while not ready.
    void encode(const float* pcm, size_t count, const OpusPacketHandler& out);
    // Destroys the encoder and empties the buffer; rate, channels and frame size stay.
    void shutdown();

    // Interleaved floats still waiting for a whole frame.
    size_t pending() const { return pending_.size(); }

  private:
    struct EncoderDeleter {
        void operator()(OpusEncoder* encoder) const;
    };

    // True the first time a format is refused, so that its warning is given once.
    bool first_refusal(uint32_t sample_rate, uint16_t channels);

    std::unique_ptr<OpusEncoder, EncoderDeleter> encoder_;
    uint32_t sample_rate_ = 48000;
    uint16_t channels_ = 2;
    int32_t frame_size_ = 960;  // samples per channel in one packet: 20 ms
    std::vector<float> pending_;
    // Formats already refused: the caller tries again with every buffer while Opus is asked
    // for, and one warning per format is enough.
    std::vector<std::pair<uint32_t, uint16_t>> refused_;
};
