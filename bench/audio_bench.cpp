// System audio: the CPU time of capture plus Opus encoding per second of audio, against
// encoding the same samples with libopus directly at the same settings in the same run (the
// library's own cost); and the delay from a tone's write into a player on the sound server to
// its first loud sample at the audio handler, median and 99th percentile.
//
//   audio_bench [seconds]      (default 10 for each phase)
//
// Starts a private sound server with a null sink and a private X display, and prints one JSON
// line:
//   {"audio_s": a, "ours_cpu_ms_per_s": o, "libopus_cpu_ms_per_s": l, "cpu_ratio": r,
//    "tones": n, "delay_median_ms": m, "delay_p99_ms": p}

#include <opus/opus.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "media/mac_audio_capture.h"
#include "media/opus_audio_encoder.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

extern "C" int XInitThreads(void);

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int rate = 48000;
constexpr int block_frames = 480;  // 10 ms

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Capture {
    std::mutex mutex;
    std::vector<float> samples;  // every delivered sample, interleaved
    std::atomic<size_t> frames{0};
    OpusAudioEncoder opus;
    size_t packets = 0;
};

// CPU of capture and Opus per second of audio, and the samples it got.
double measure_ours(test::PulseServer& server, double seconds, Capture& got) {
    server.play_tone(1000, seconds + 5);
    MacAudioCapture capture;
    capture.initialize();
    got.opus.init(rate, 2);
    capture.start([&got](const std::vector<uint8_t>& pcm, uint32_t, uint16_t) {
        const auto* floats = reinterpret_cast<const float*>(pcm.data());
        size_t count = pcm.size() / sizeof(float);
        got.opus.encode(floats, count, [&got](const uint8_t*, int32_t) { ++got.packets; });
        std::lock_guard<std::mutex> lock(got.mutex);
        got.samples.insert(got.samples.end(), floats, floats + count);
        got.frames += count / 2;
    });
    while (got.frames.load() == 0) {
        std::this_thread::sleep_for(5ms);
    }
    const double cpu_start = cpu_seconds();
    const size_t frames_start = got.frames.load();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = cpu_seconds() - cpu_start;
    const double audio = double(got.frames.load() - frames_start) / rate;
    capture.stop();
    server.stop_playing();
    return cpu / audio;
}

// CPU of libopus alone for the same samples, per second of audio.
double measure_libopus(const std::vector<float>& samples) {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(rate, 2, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(128000));
    opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    unsigned char packet[4000];
    const size_t frame = 960 * 2;
    size_t bytes = 0;
    const double start = cpu_seconds();
    for (size_t at = 0; at + frame <= samples.size(); at += frame) {
        bytes += std::max(
            0, opus_encode_float(encoder, samples.data() + at, 960, packet, sizeof(packet)));
    }
    const double cpu = cpu_seconds() - start;
    if (bytes == 0) {
        std::fprintf(stderr, "libopus produced nothing\n");
    }
    opus_encoder_destroy(encoder);
    return cpu / (double(samples.size() / 2) / rate);
}

// Delays from writing a tone burst into the player to its first loud sample at the handler.
std::vector<double> measure_delays(test::PulseServer& server, double seconds) {
    const int player = server.start_player();
    std::mutex mutex;
    Clock::time_point written{};
    bool waiting = false;
    std::vector<double> delays;
    MacAudioCapture capture;
    capture.initialize();
    capture.start([&](const std::vector<uint8_t>& pcm, uint32_t, uint16_t) {
        const auto* floats = reinterpret_cast<const float*>(pcm.data());
        bool loud = std::any_of(floats, floats + pcm.size() / sizeof(float),
                                [](float v) { return std::abs(v) > 0.1f; });
        std::lock_guard<std::mutex> lock(mutex);
        if (loud && waiting) {
            delays.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - written).count());
            waiting = false;
        }
    });
    std::vector<float> silence(block_frames * 2, 0.0f);
    std::vector<float> tone(block_frames * 2);
    for (int i = 0; i < block_frames; ++i) {
        tone[2 * i] = tone[2 * i + 1] = 0.5f * float(std::sin(2 * M_PI * 1000 * i / rate));
    }
    // 10 ms blocks in real time: 30 of silence, then 10 of tone, over and over.
    const auto end = Clock::now() + std::chrono::duration<double>(seconds + 1);
    auto next = Clock::now();
    for (int block = 0; Clock::now() < end; ++block) {
        bool burst = block % 40 >= 30;
        if (burst && block % 40 == 30 && block > 40) {
            std::lock_guard<std::mutex> lock(mutex);
            written = Clock::now();
            waiting = true;
        }
        const auto& data = burst ? tone : silence;
        if (write(player, data.data(), data.size() * sizeof(float)) < 0) {
            break;
        }
        next += 10ms;
        std::this_thread::sleep_until(next);
    }
    close(player);
    capture.stop();
    server.stop_playing();
    return delays;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    XInitThreads();
    spdlog::set_level(spdlog::level::warn);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    test::ScopedHome home;
    test::Xvfb x_server;
    test::ScopedEnv display("DISPLAY", x_server.display());
    test::PulseServer server;

    Capture got;
    const double ours = measure_ours(server, seconds, got);
    std::vector<float> samples;
    {
        std::lock_guard<std::mutex> lock(got.mutex);
        samples = got.samples;
    }
    const double library = measure_libopus(samples);
    const auto delays = measure_delays(server, seconds);
    std::printf(
        "{\"audio_s\": %.1f, \"ours_cpu_ms_per_s\": %.2f, \"libopus_cpu_ms_per_s\": %.2f, "
        "\"cpu_ratio\": %.2f, \"tones\": %zu, \"delay_median_ms\": %.1f, \"delay_p99_ms\": %.1f}\n",
        double(samples.size() / 2) / rate, ours * 1000, library * 1000, ours / library,
        delays.size(), percentile(delays, 0.5), percentile(delays, 0.99));
    return 0;
}
