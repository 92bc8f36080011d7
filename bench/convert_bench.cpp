// The colour conversion of one captured 1080p frame: our converter (libyuv for the encoders'
// 4:2:0 formats) against libswscale's fast-bilinear path, the encoders' conversion before it,
// measured in alternating rounds of the same run on the same frames, one thread each.
// ratio is libswscale's time over ours; the medians of the rounds are reported.
//
//   convert_bench [Google Benchmark flags]
//   environment: VANTREL_BENCH_ROUNDS=R (default 5), VANTREL_BENCH_FRAMES=N (default 100,
//   conversions per round and side)

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "media/bgra_converter.h"
#include "media/ffmpeg_encode.h"

namespace {

using Clock = std::chrono::steady_clock;

// One full-HD frame, 4 bytes per pixel in BGRA.
constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
// Conversions cycle through this many frames, so that no single frame stays in cache.
constexpr uint32_t kDistinctFrames = 4;

// An unset variable, or a zero, negative or non-numeric value, gives the fallback; "12x" gives 12,
// while "abc" parses as 0 and gives the fallback.
uint32_t env_count(const char* name, uint32_t fallback) {
    const char* value = std::getenv(name);
    const long n = value ? std::strtol(value, nullptr, 10) : 0;
    return n > 0 ? static_cast<uint32_t>(n) : fallback;
}

// Photo-like frames: colour waves, grain and a few hard edges, a little different each.
std::vector<std::vector<uint8_t>> make_frames() {
    std::vector<std::vector<uint8_t>> frames;
    uint32_t seed = 1;
    for (uint32_t f = 0; f < kDistinctFrames; ++f) {
        std::vector<uint8_t> bgra(size_t{4} * kWidth * kHeight);
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                // One linear congruential step per pixel; the seed carries over from frame to
                // frame, so each frame gets different grain.
                seed = seed * 1664525u + 1013904223u;
                // The 0.01 shift per frame moves the colour waves slightly between frames.
                const double fx = static_cast<double>(x) / kWidth + 0.01 * f;
                const double fy = static_cast<double>(y) / kHeight;
                // The top byte of the seed, centred and scaled, gives grain from about -10.7 to
                // +10.6.
                const double grain = (static_cast<int>(seed >> 24) - 128) / 12.0;
                // Dark bars 60 pixels wide every 200 pixels, in the bottom 30 % of the rows, add
                // hard edges.
                const bool edge = x % 200 < 60 && fy > 0.7;
                const double rgb[3] = {edge ? 20 : 128 + 100 * std::sin(fx * 6.1 + fy * 2.3),
                                       edge ? 30 : 128 + 90 * std::sin(fx * 3.7 - fy * 5.1),
                                       edge ? 60 : 128 + 80 * std::cos(fx * 2.9 + fy * 4.4)};
                uint8_t* p = bgra.data() + (size_t{y} * kWidth + x) * 4;
                for (int c = 0; c < 3; ++c) {
                    // rgb holds red, green, blue, and c = 0 (red) is written to byte 2, which
                    // gives BGRA order.
                    p[2 - c] = static_cast<uint8_t>(std::clamp(rgb[c] + grain, 0.0, 255.0));
                }
                p[3] = 255;
            }
        }
        frames.push_back(std::move(bgra));
    }
    return frames;
}

// Built once, on the first call; the warm-up calls reach it before any timed round.
const std::vector<std::vector<uint8_t>>& frames() {
    static const auto all = make_frames();
    return all;
}

ffmpeg::FramePtr make_picture(AVPixelFormat format) {
    ffmpeg::FramePtr frame(av_frame_alloc());
    frame->format = format;
    frame->width = kWidth;
    frame->height = kHeight;
    av_frame_get_buffer(frame.get(), 0);
    return frame;
}

// Milliseconds per conversion over n conversions.
double time_ms(uint32_t n, const std::function<void(const uint8_t*)>& convert) {
    const auto start = Clock::now();
    for (uint32_t i = 0; i < n; ++i) {
        // For example, i = 5 uses frame 1.
        convert(frames()[i % kDistinctFrames].data());
    }
    // n is at least 1, since env_count never returns 0.
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    // An even count averages the middle two; every caller has at least one round.
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void BM_AgainstSwscale(benchmark::State& state, AVPixelFormat format) {
    const auto converter = BgraConverter::create(kWidth, kHeight, format);
    ffmpeg::ScalerPtr scaler(sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight,
                                            format, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr));
    if (!converter || !scaler) {
        state.SkipWithError("no converter for the format");
        return;
    }
    auto picture = make_picture(format);
    // 4 × 1920 = 7680 bytes per packed BGRA row.
    const uint32_t stride = 4 * kWidth;
    auto ours = [&](const uint8_t* bgra) {
        converter->convert(bgra, stride, picture->data, picture->linesize);
        // Keeps the compiler from dropping the converted output as unused.
        benchmark::ClobberMemory();
    };
    auto reference = [&](const uint8_t* bgra) {
        const uint8_t* const planes[1] = {bgra};
        const int pitches[1] = {static_cast<int>(stride)};
        sws_scale(scaler.get(), planes, pitches, 0, kHeight, picture->data, picture->linesize);
        benchmark::ClobberMemory();
    };
    const uint32_t n = env_count("VANTREL_BENCH_FRAMES", 100);
    // Runs once, since main registers a single iteration; all the rounds happen inside it.
    for (auto _ : state) {
        time_ms(kDistinctFrames, ours);  // warm caches and libyuv's CPU detection
        time_ms(kDistinctFrames, reference);
        std::vector<double> our_ms, swscale_ms, ratio;
        for (uint32_t round = 0; round < env_count("VANTREL_BENCH_ROUNDS", 5); ++round) {
            // Within each round libswscale runs first and ours second, so both see the same load.
            swscale_ms.push_back(time_ms(n, reference));
            our_ms.push_back(time_ms(n, ours));
            // For example, 6 ms for libswscale over 2 ms for ours gives a ratio of 3.
            ratio.push_back(swscale_ms.back() / our_ms.back());
        }
        // Manual time makes the reported time our median milliseconds per conversion, converted to
        // seconds.
        state.SetIterationTime(median(our_ms) / 1000.0);
        state.counters["our_ms"] = median(our_ms);
        state.counters["swscale_ms"] = median(swscale_ms);
        state.counters["ratio"] = median(ratio);
        // The worst round, which shows how far the median can mislead.
        state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (auto [label, format] :
         {std::pair{"yuv420p", AV_PIX_FMT_YUV420P}, std::pair{"nv12", AV_PIX_FMT_NV12}}) {
        benchmark::RegisterBenchmark(
            (std::string("bgra_convert_vs_swscale/1920x1080/") + label).c_str(), BM_AgainstSwscale,
            format)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
