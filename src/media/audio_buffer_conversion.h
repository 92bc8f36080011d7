#pragma once

// Turns a sample's audio buffer list into interleaved 32-bit float PCM.

#include <cstdint>
#include <span>
#include <vector>

#include "os/media/audio_buffer_list.h"

// Bytes of `frames` frames of `channels` floats, counted in 64 bits.
uint64_t pcm_byte_count(uint32_t frames, uint16_t channels);

// `frames` frames of `channels` interleaved floats from the buffers, by their layout: at least
// `channels` buffers are planar (buffer k holds channel k; one buffer for one channel is
// planar too, and buffers beyond `channels` are ignored); a single buffer for more channels is
// interleaved already and copied. Any other layout, a buffer without data, and whatever a
// buffer holds fewer bytes of than its part needs, give silence; the result always has the
// full length.
std::vector<uint8_t> to_interleaved_pcm(std::span<const os::media::AudioBuffer> buffers,
                                        uint32_t frames, uint16_t channels);
