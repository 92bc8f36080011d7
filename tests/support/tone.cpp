/*
 * Spectral checks for recorded audio: PCM bytes become floats, one channel is split out of
 * interleaved frames, and power at a frequency is measured by correlation, which the peak search
 * repeats over a range.
 */
#include "support/tone.h"

#include <cmath>
#include <cstring>

namespace test {

double tone_power(const std::vector<float>& samples, double rate, double hz) {
    double re = 0;
    double im = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        double phase = 2 * M_PI * hz * double(i) / rate;
        re += samples[i] * std::cos(phase);
        im += samples[i] * std::sin(phase);
    }
    // Dividing by n squared makes the figure independent of length: a sine of amplitude 0.5 at
    // exactly hz over whole cycles gives 0.0625; empty input yields 0.
    double n = samples.empty() ? 1.0 : double(samples.size());
    return (re * re + im * im) / (n * n);
}

double peak_frequency(const std::vector<float>& samples, double rate, double low, double high) {
    double best = low;
    double best_power = -1;
    // With low 440 and high 441 it tests 440, 440.5 and 441; the strict comparison keeps the
    // lowest frequency on a tie.
    for (double hz = low; hz <= high; hz += 0.5) {
        double power = tone_power(samples, rate, hz);
        if (power > best_power) {
            best_power = power;
            best = hz;
        }
    }
    return best;
}

std::vector<float> channel_of(const std::vector<float>& interleaved, size_t channels,
                              size_t channel) {
    std::vector<float> out;
    for (size_t i = channel; i < interleaved.size(); i += channels) {
        out.push_back(interleaved[i]);
    }
    return out;
}

std::vector<float> floats_of(const std::vector<uint8_t>& pcm) {
    std::vector<float> out(pcm.size() / sizeof(float));
    // Trailing bytes short of a whole float are dropped: 10 bytes give 2 floats.
    std::memcpy(out.data(), pcm.data(), out.size() * sizeof(float));
    return out;
}

}  // namespace test
