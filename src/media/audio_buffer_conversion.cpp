/*
 * Converts audio buffer lists into interleaved 32-bit float PCM. `pcm_byte_count` sizes the output
 * in 64 bits. `to_interleaved_pcm` zero-fills a vector of that size, then fills it by interleaving
 * planar buffers or by copying a single buffer that is already interleaved.
 */
#include "media/audio_buffer_conversion.h"

#include <algorithm>
#include <cstring>
#include <new>

uint64_t pcm_byte_count(uint32_t frames, uint16_t channels) {
    // The widening to 64 bits before multiplying keeps even 2^32 frames of 65535 channels from
    // wrapping; 480 frames of 2 channels give 3840 bytes.
    return uint64_t(frames) * channels * sizeof(float);
}

namespace {

void interleave_planes(std::span<const os::media::AudioBuffer> buffers, uint32_t frames,
                       uint16_t channels, uint8_t* out) {
    for (uint16_t k = 0; k < channels; ++k) {
        const auto& buffer = buffers[k];
        if (buffer.data == nullptr) {
            continue;
        }
        // A buffer shorter than it must be gives what it has, then silence.
        const uint64_t available =
            std::min<uint64_t>(frames, buffer.data_byte_size / sizeof(float));
        const auto* in = static_cast<const uint8_t*>(buffer.data);
        for (uint64_t i = 0; i < available; ++i) {
            // Sample i of channel k lands in float slot i * channels + k: with 2 channels, sample
            // 3 of channel 1 goes to slot 7, byte 28.
            std::memcpy(out + (i * channels + k) * sizeof(float), in + i * sizeof(float),
                        sizeof(float));
        }
    }
}

}  // namespace

std::vector<uint8_t> to_interleaved_pcm(std::span<const os::media::AudioBuffer> buffers,
                                        uint32_t frames, uint16_t channels) {
    const uint64_t bytes = pcm_byte_count(frames, channels);
    // A count beyond what a vector can hold fails here, rather than being cut short by the cast to
    // size_t.
    if (bytes > std::vector<uint8_t>().max_size()) {
        throw std::bad_alloc();
    }
    // The zero fill is the silence for every byte no branch below writes.
    std::vector<uint8_t> out(static_cast<size_t>(bytes), 0);
    if (buffers.size() >= channels) {
        interleave_planes(buffers, frames, channels, out.data());
    } else if (buffers.size() == 1 && buffers[0].data != nullptr) {
        // The copy is capped at the output length, so a buffer longer than its part adds nothing.
        const uint64_t available = std::min<uint64_t>(bytes, buffers[0].data_byte_size);
        std::memcpy(out.data(), buffers[0].data, static_cast<size_t>(available));
    }
    return out;
}
