#pragma once

// The platform's audio buffer list: a 32-bit buffer count followed, in the same memory, by
// that many buffers, each with a channel count, a byte size and a pointer to its data. The
// list is written into memory the caller reserves, after asking for its size.

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>

namespace os::media {

struct AudioBuffer {
    uint32_t number_channels = 0;
    uint32_t data_byte_size = 0;
    void* data = nullptr;
};

// Where the buffers start behind the count.
inline constexpr size_t audio_buffer_list_records_offset = alignof(AudioBuffer);

struct AudioBufferList {
    uint32_t number_buffers = 0;

    // The buffers behind the count, valid while the memory the list was written into is.
    std::span<const AudioBuffer> buffers() const {
        const auto* first =
            reinterpret_cast<const std::byte*>(this) + audio_buffer_list_records_offset;
        return {std::launder(reinterpret_cast<const AudioBuffer*>(first)), number_buffers};
    }
};

// Bytes a list of `count` buffers takes.
constexpr size_t audio_buffer_list_size(uint32_t count) {
    return audio_buffer_list_records_offset + sizeof(AudioBuffer) * count;
}

// Flag of the buffer-list request: the sample memory is 16-byte aligned.
inline constexpr uint32_t audio_buffer_list_assure_16_byte_alignment = 1;

}  // namespace os::media
