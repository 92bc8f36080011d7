#pragma once

// How a sample's audio is laid out: the basic stream description a format description carries.

#include <cstdint>
#include <optional>

namespace os::media {

// Four-character code of linear PCM.
inline constexpr uint32_t audio_format_linear_pcm = 0x6c70636d;  // 'lpcm'

enum AudioFormatFlags : uint32_t {
    audio_format_flag_is_float = 1u << 0,
    audio_format_flag_is_packed = 1u << 3,
    // One buffer per channel in the sample's buffer list; without it the channels alternate
    // within one buffer.
    audio_format_flag_is_non_interleaved = 1u << 5,
};

struct AudioStreamBasicDescription {
    double sample_rate = 0;
    uint32_t format_id = 0;
    uint32_t format_flags = 0;
    uint32_t bytes_per_packet = 0;
    uint32_t frames_per_packet = 0;
    uint32_t bytes_per_frame = 0;
    uint32_t channels_per_frame = 0;
    uint32_t bits_per_channel = 0;
};

// A sample's format description. Only audio descriptions exist here; a screen sample has none.
class FormatDescription {
  public:
    explicit FormatDescription(std::optional<AudioStreamBasicDescription> audio) : audio_(audio) {}

    // The stream description of an audio format, or null.
    const AudioStreamBasicDescription* stream_basic_description() const {
        return audio_ ? &*audio_ : nullptr;
    }

  private:
    std::optional<AudioStreamBasicDescription> audio_;
};

}  // namespace os::media
