// Our H.264 encoder against FFmpeg's command-line tool, measured in the same run on the same
// BGRA frames at the same settings: BGRA in, conversion to YUV420P on one thread (ours through
// libyuv, the tool's through libswscale's fast-bilinear path, as a user would run it), libx264
// with the preset, tune, profile, bit rate, key-frame interval, no B-frames and 4 threads of
// each mode. The goal is that our adapter reaches at least 0.95 of the tool's frame rate. Also
// the spread of one encode call at 1080p in low-latency mode.
//
// Steady state on both sides, over the same frames of the stream: the tool runs twice, for N and
// for 2N frames, and the difference of the two runs is the cost of frames N .. 2N-1 with
// start-up, encoder set-up and the final flush taken out; our encoder is timed over frames
// N .. 2N-1 of one run. Tool and encoder run in alternating rounds and the medians are
// reported, fps_ratio being ours over the tool's and cpu_ratio the tool's CPU time over ours.
//
//   encoder_bench [Google Benchmark flags]
//   environment: VANTREL_BENCH_FRAMES=N (default 200, frames at 1080p;
//   smaller sizes get proportionally more), VANTREL_BENCH_ROUNDS=R (default 3),
//   VANTREL_BENCH_CONTENT=bars for the end-to-end benchmark's animation (every pixel changes
//   from frame to frame) in place of the desktop-like default

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/sw_encoder.h"

extern "C" {
#include <libavutil/log.h>
}
#include <spdlog/spdlog.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFps = 60;
constexpr uint32_t kDistinctFrames = 8;
// The animation moves continuously; fewer frames would make its wrap-around a scene change.
constexpr uint32_t kDistinctBarsFrames = 16;
constexpr uint32_t kWarmup = 30;  // before single calls are timed: x264's pipeline is full

struct Setting {
    const char* label;
    uint32_t width;
    uint32_t height;
    EncodeMode mode;
    uint32_t kbps;  // low latency at the configured default, video at the mode switch's floor
};

const Setting kSettings[] = {
    {"1920x1080/low_latency", 1920, 1080, EncodeMode::LowLatency, 4000},
    {"1920x1080/video", 1920, 1080, EncodeMode::Video, 10000},
    {"1280x720/low_latency", 1280, 720, EncodeMode::LowLatency, 4000},
    {"1280x720/video", 1280, 720, EncodeMode::Video, 10000},
};

uint32_t env_count(const char* name, uint32_t fallback) {
    const char* value = std::getenv(name);
    const long n = value ? std::strtol(value, nullptr, 10) : 0;
    return n > 0 ? static_cast<uint32_t>(n) : fallback;
}
bool bars_content() {
    const char* value = std::getenv("VANTREL_BENCH_CONTENT");
    return value && std::string(value) == "bars";
}
uint32_t frame_count() {
    return env_count("VANTREL_BENCH_FRAMES", 200);
}
uint32_t round_count() {
    return env_count("VANTREL_BENCH_ROUNDS", 3);
}

// Desktop-like content: a gradient, two windows of text-like glyphs, and a video area of noise
// that moves and changes from frame to frame. Or the animation of the end-to-end benchmark's
// painter: a background whose shade changes, four moving bars and a frame counter.
class Frames {
  public:
    Frames(uint32_t width, uint32_t height) : width_(width), height_(height) {
        const bool bars = bars_content();
        for (uint32_t i = 0; i < (bars ? kDistinctBarsFrames : kDistinctFrames); ++i) {
            frames_.push_back(bars ? make_bars(i) : make(i));
        }
    }
    const std::vector<uint8_t>& operator[](uint32_t i) const { return frames_[i % frames_.size()]; }
    uint32_t stride() const { return width_ * 4; }

    // All distinct frames one after another, as the tool reads them.
    void write(const fs::path& path) const {
        std::ofstream file(path, std::ios::binary);
        for (const auto& frame : frames_) {
            file.write(reinterpret_cast<const char*>(frame.data()),
                       static_cast<std::streamsize>(frame.size()));
        }
    }

  private:
    std::vector<uint8_t> make(uint32_t index) const {
        std::vector<uint8_t> bgra(static_cast<size_t>(width_) * height_ * 4);
        uint32_t seed = 12345 + index * 7919;
        auto next = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return seed >> 24;
        };
        auto put = [&](uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
            uint8_t* p = bgra.data() + (static_cast<size_t>(y) * width_ + x) * 4;
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = 255;
        };
        for (uint32_t y = 0; y < height_; ++y) {
            for (uint32_t x = 0; x < width_; ++x) {
                put(x, y, static_cast<uint8_t>(60 + y * 80 / height_), 110,
                    static_cast<uint8_t>(160 + x * 60 / width_));
            }
        }
        // Windows with glyph cells of 7 x 12 pixels; the same text in every frame.
        uint32_t text_seed = 777;
        auto glyph_bit = [&text_seed] {
            text_seed = text_seed * 1103515245u + 12345u;
            return (text_seed >> 16) % 3 == 0;
        };
        for (uint32_t w = 0; w < 2; ++w) {
            const uint32_t x0 = width_ / 16 + w * width_ / 2;
            const uint32_t y0 = height_ / 10;
            for (uint32_t y = y0; y < y0 + height_ * 3 / 5; ++y) {
                for (uint32_t x = x0; x < x0 + width_ * 3 / 8; ++x) {
                    const bool ink = (y - y0) % 12 < 9 && (x - x0) % 7 < 6 && glyph_bit();
                    const uint8_t v = ink ? 30 : 245;
                    put(x, y, v, v, v);
                }
            }
        }
        // The moving video area, a quarter of the width and height.
        const uint32_t vw = width_ / 4;
        const uint32_t vh = height_ / 4;
        const uint32_t vx = (index * 16) % (width_ - vw);
        const uint32_t vy = height_ - vh - height_ / 20;
        for (uint32_t y = 0; y < vh; ++y) {
            for (uint32_t x = 0; x < vw; ++x) {
                const uint32_t n = next();
                put(vx + x, vy + y, static_cast<uint8_t>((x * 2 + index * 9 + n / 4) & 0xff),
                    static_cast<uint8_t>((y * 3 + n / 2) & 0xff), static_cast<uint8_t>(n));
            }
        }
        return bgra;
    }

    std::vector<uint8_t> make_bars(uint32_t n) const {
        std::vector<uint8_t> bgra(static_cast<size_t>(width_) * height_ * 4);
        auto rect = [&](uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t rgb) {
            for (uint32_t y = y0; y < std::min(y0 + h, height_); ++y) {
                for (uint32_t x = x0; x < std::min(x0 + w, width_); ++x) {
                    uint8_t* p = bgra.data() + (static_cast<size_t>(y) * width_ + x) * 4;
                    p[0] = rgb & 0xff;
                    p[1] = (rgb >> 8) & 0xff;
                    p[2] = (rgb >> 16) & 0xff;
                    p[3] = 255;
                }
            }
        };
        constexpr uint32_t kBlock = 48;
        rect(0, 0, width_, height_, 0x303030 + (n % 64) * 0x010101);
        const uint32_t colors[] = {0xE04040, 0x40C040, 0x4060E0, 0xE0C040};
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t x = (n * (8 + 4 * i) + i * width_ / 4) % width_;
            rect(x, kBlock + i * (height_ / 4), width_ / 8, height_ / 4 - 8, colors[i]);
        }
        for (uint32_t bit = 0; bit < 16; ++bit) {
            rect(bit * kBlock, 0, kBlock, kBlock, (n >> bit) & 1 ? 0xFFFFFF : 0x000000);
        }
        return bgra;
    }

    uint32_t width_;
    uint32_t height_;
    std::vector<std::vector<uint8_t>> frames_;
};

const Frames& frames_for(uint32_t width, uint32_t height) {
    static std::map<uint32_t, std::unique_ptr<Frames>> cache;
    auto& slot = cache[width];
    if (!slot) {
        slot = std::make_unique<Frames>(width, height);
    }
    return *slot;
}

double cpu_seconds(const rusage& usage) {
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Measure {
    double fps = 0;
    double cpu_ms_per_frame = 0;
};

struct TempFolder {
    fs::path path;
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "vantrel-bench-XXXXXX").string();
        if (mkdtemp(pattern.data())) {
            path = pattern;
        }
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

TempFolder& temp_folder() {
    static TempFolder folder;
    return folder;
}

struct RunResult {
    double wall = 0;
    double cpu = 0;
};

// One run of the tool, its arguments passed without a shell; nothing when it fails.
std::optional<RunResult> run_tool(const std::vector<std::string>& args, const fs::path& log) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const auto start = Clock::now();
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return std::nullopt;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return RunResult{std::chrono::duration<double>(Clock::now() - start).count(),
                     cpu_seconds(usage)};
}

std::vector<std::string> tool_args(const Setting& s, const fs::path& input, uint32_t frames) {
    const std::string kbps = std::to_string(s.kbps) + "k";
    std::vector<std::string> args{
        "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error",
        // the distinct frames, read again and again
        "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
        std::to_string(s.width) + "x" + std::to_string(s.height), "-framerate",
        std::to_string(kFps), "-stream_loop", "-1", "-i", input.string(),
        // the conversion: fast bilinear, one thread as ours
        "-filter_threads", "1", "-sws_flags", "fast_bilinear", "-pix_fmt", "yuv420p", "-frames:v",
        std::to_string(frames),
        // the encoder
        "-c:v", "libx264", "-threads", "4", "-g", std::to_string(2 * kFps), "-bf", "0",
        "-profile:v", "baseline", "-b:v", kbps, "-maxrate", kbps, "-bufsize", kbps};
    if (s.mode == EncodeMode::Video) {
        args.insert(args.end(), {"-preset", "veryfast"});
    } else {
        args.insert(args.end(), {"-preset", "ultrafast", "-tune", "zerolatency"});
    }
    args.insert(args.end(), {"-f", "null", "-"});
    return args;
}

// Our encoder over frames n .. 2n-1, the same stretch of the stream that the tool's difference
// measures (rate control settles over the first frames, and the cost per frame with it);
// nothing when it does not open.
std::optional<Measure> run_ours(const Setting& s, const Frames& frames, uint32_t n) {
    SwEncoder encoder;
    if (!encoder.initialize(s.width, s.height, kFps, s.kbps, s.mode)) {
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    bool key = false;
    uint32_t i = 0;
    for (; i < n; ++i) {
        encoder.encode(frames[i].data(), frames.stride(), out, key);
    }
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    size_t bytes = 0;
    for (uint32_t k = 0; k < n; ++k, ++i) {
        encoder.encode(frames[i].data(), frames.stride(), out, key);
        bytes += out.size();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    benchmark::DoNotOptimize(bytes);
    return Measure{n / wall, (cpu_seconds(after) - cpu_seconds(before)) * 1000.0 / n};
}

// The tool's steady-state cost of n frames: a run of 2n frames less a run of n.
std::optional<Measure> run_reference(const Setting& s, const fs::path& input, uint32_t n) {
    const fs::path log = temp_folder().path / "ffmpeg.log";
    const auto short_run = run_tool(tool_args(s, input, n), log);
    const auto long_run = run_tool(tool_args(s, input, 2 * n), log);
    if (!short_run || !long_run) {
        return std::nullopt;
    }
    const double wall = long_run->wall - short_run->wall;
    return Measure{n / wall, (long_run->cpu - short_run->cpu) * 1000.0 / n};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Rounds of (tool, ours) back to back, so that both see the same load on a shared machine;
// each round gives one ratio, and the medians are reported.
void BM_AgainstTool(benchmark::State& state, const Setting& s) {
    const auto& frames = frames_for(s.width, s.height);
    const fs::path input = temp_folder().path / (std::to_string(s.width) + ".bgra");
    if (!fs::exists(input)) {
        frames.write(input);
    }
    // The same stretch of time at every size: smaller frames, more of them.
    const uint32_t n = static_cast<uint32_t>(uint64_t{frame_count()} * 1920 * 1080 /
                                             (uint64_t{s.width} * s.height));
    for (auto _ : state) {
        std::vector<double> tool_fps, tool_cpu, our_fps, our_cpu, ratio, cpu_ratio;
        for (uint32_t round = 0; round < round_count(); ++round) {
            const auto tool = run_reference(s, input, n);
            if (!tool) {
                state.SkipWithError("ffmpeg failed (is it installed?)");
                return;
            }
            const auto ours = run_ours(s, frames, n);
            if (!ours) {
                state.SkipWithError("the encoder does not open");
                return;
            }
            tool_fps.push_back(tool->fps);
            tool_cpu.push_back(tool->cpu_ms_per_frame);
            our_fps.push_back(ours->fps);
            our_cpu.push_back(ours->cpu_ms_per_frame);
            ratio.push_back(ours->fps / tool->fps);
            cpu_ratio.push_back(tool->cpu_ms_per_frame / ours->cpu_ms_per_frame);
        }
        state.SetIterationTime(1.0 / median(our_fps));
        state.counters["our_fps"] = median(our_fps);
        state.counters["tool_fps"] = median(tool_fps);
        state.counters["our_cpu_ms_per_frame"] = median(our_cpu);
        state.counters["tool_cpu_ms_per_frame"] = median(tool_cpu);
        state.counters["fps_ratio"] = median(ratio);
        state.counters["fps_ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
        // The tool's CPU time over ours: less swayed by other load than the frame rates.
        state.counters["cpu_ratio"] = median(cpu_ratio);
    }
}

// One encode call at a time: the latency a viewer adds to every frame.
void BM_EncodeCall(benchmark::State& state, const Setting& s) {
    const auto& frames = frames_for(s.width, s.height);
    SwEncoder encoder;
    if (!encoder.initialize(s.width, s.height, kFps, s.kbps, s.mode)) {
        state.SkipWithError("the encoder does not open");
        return;
    }
    std::vector<uint8_t> out;
    bool key = false;
    uint32_t i = 0;
    for (; i < kWarmup; ++i) {
        encoder.encode(frames[i].data(), frames.stride(), out, key);
    }
    std::vector<double> ms;
    ms.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto start = Clock::now();
        encoder.encode(frames[i++].data(), frames.stride(), out, key);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        ms.push_back(seconds * 1000.0);
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&ms](double q) {
        return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
    };
    state.counters["median_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = ms.back();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // x264's statistics and our own start-up lines would interleave with the table.
    av_log_set_level(AV_LOG_ERROR);
    spdlog::set_level(spdlog::level::warn);
    for (const auto& s : kSettings) {
        benchmark::RegisterBenchmark((std::string("encoder_vs_ffmpeg_cli/") + s.label).c_str(),
                                     BM_AgainstTool, s)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("encode_call/1920x1080/low_latency", BM_EncodeCall, kSettings[0])
        ->Iterations(frame_count())
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
