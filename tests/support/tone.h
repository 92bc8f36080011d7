#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace test {

// Power of `hz` in the samples (one channel): the squared magnitude of their correlation with
// that frequency, per sample.
double tone_power(const std::vector<float>& samples, double rate, double hz);
// The frequency between `low` and `high` (in 0.5 Hz steps) with the most power.
double peak_frequency(const std::vector<float>& samples, double rate, double low, double high);
// Channel `channel` of interleaved samples.
std::vector<float> channel_of(const std::vector<float>& interleaved, size_t channels,
                              size_t channel);
// Interleaved floats from PCM bytes in the machine's order.
std::vector<float> floats_of(const std::vector<uint8_t>& pcm);

}  // namespace test
