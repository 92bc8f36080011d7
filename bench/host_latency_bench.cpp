// Host latency of the stream: from a capture sample's arrival to the hand-over of its encoded
// frame to the relay socket, through the agent's own components (screen capture, the chosen
// encoder, the stream loop, the relay client), composed as the agent composes them.
//
//   host_latency_bench --relay URL --machine-id M --token T [--seconds S] [--fps N]
//                      [--warm-up W]
//
// Captures $DISPLAY, connects to the relay, waits (up to 60 s) for a ready viewer session, then
// streams for W + S seconds (W default 1, S default 10) and prints one JSON line:
//   {"frames": n, "median_ms": m, "p99_ms": p, "max_ms": x,
//    "encode_median_ms": e, "encode_p99_ms": q, "taken_median_ms": t, "taken_p99_ms": u,
//    "repeats": r, "warm_up_frames": w, "first_ms": f, "warm_up_max_ms": g}
// where the encode figures are the wall time of one encode call in the same stream, and the
// taken figures the time from a frame's arrival until the stream loop took it; repeats counts
// the messages of a frame encoded again, which are no sample. The figures are those of the
// frames that arrived after the first W seconds: the first frames of a stream meet memory that
// was never touched (each image of the capture's pool, each copy the mailbox makes, the
// encoder's own buffers), which on a virtual machine costs tens of milliseconds a frame, and an
// encoder that has not run yet. Those frames are counted apart: the first one's host latency,
// and the largest of the others.
// bench/agent_bench.py drives it with the test relay, a viewer and a changing display.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/net_system.h"
#include "core/request_flags.h"
#include "core/stream_loop.h"
#include "media/encoder_factory.h"
#include "media/mac_capture.h"
#include "os/x11/connection.h"
#include "transport/ws_client.h"

namespace {

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Frames that arrived before `from_us` are the stream's warm-up, no sample of its steady state.
struct SteadyFrom {
    int64_t from_us = INT64_MAX;
    bool steady(int64_t at_us) const { return at_us >= from_us; }
};

// Passes everything through and remembers when the frame it handed out had arrived.
class StampedCapture : public ICapture {
  public:
    StampedCapture(ICapture& inner, const SteadyFrom& steady) : inner_(inner), steady_(steady) {}

    bool initialize(uint32_t index) override { return inner_.initialize(index); }
    bool switch_monitor(uint32_t index) override { return inner_.switch_monitor(index); }
    void shutdown() override { inner_.shutdown(); }
    std::optional<CapturedFrame> capture_frame() override {
        auto frame = inner_.capture_frame();
        if (frame) {
            last_arrival_us = frame->capture_time_us;
            fresh = true;
            if (steady_.steady(last_arrival_us)) {
                waits_us.push_back(now_us() - last_arrival_us);
            }
        }
        return frame;
    }
    bool wait_for_frame(std::chrono::steady_clock::time_point deadline) override {
        return inner_.wait_for_frame(deadline);
    }
    void recycle_frame(CapturedFrame frame) override { inner_.recycle_frame(std::move(frame)); }
    const CursorInfo& cursor_info() const override { return inner_.cursor_info(); }
    bool has_new_cursor() const override { return inner_.has_new_cursor(); }
    void clear_cursor_dirty() override { inner_.clear_cursor_dirty(); }
    uint32_t width() const override { return inner_.width(); }
    uint32_t height() const override { return inner_.height(); }

    int64_t last_arrival_us = 0;
    // A frame was handed out and its encoded message has not gone yet: the loop also encodes
    // the last frame again (a key frame for a viewer on a still screen), which is no sample.
    bool fresh = false;
    std::vector<int64_t> waits_us;  // from each frame's arrival to its hand-over

  private:
    ICapture& inner_;
    const SteadyFrom& steady_;
};

// Passes everything through and notes the wall time of each encode call.
class TimedEncoder : public IEncoder {
  public:
    TimedEncoder(std::unique_ptr<IEncoder> inner, const SteadyFrom& steady)
        : inner_(std::move(inner)), steady_(steady) {}

    bool initialize(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_kbps,
                    EncodeMode mode) override {
        return inner_->initialize(width, height, fps, bitrate_kbps, mode);
    }
    bool encode(const uint8_t* bgra, uint32_t stride, std::vector<uint8_t>& out,
                bool& is_keyframe) override {
        const int64_t start = now_us();
        const bool encoded = inner_->encode(bgra, stride, out, is_keyframe);
        if (steady_.steady(start)) {
            durations_us.push_back(now_us() - start);
        }
        return encoded;
    }
    bool encode_again(std::vector<uint8_t>& out, bool& is_keyframe) override {
        return inner_->encode_again(out, is_keyframe);
    }
    bool settled() const override { return inner_->settled(); }
    bool drain(std::vector<uint8_t>& out, bool& is_keyframe) override {
        return inner_->drain(out, is_keyframe);
    }
    uint32_t held_frames() const override { return inner_->held_frames(); }
    void request_key_frame() override { inner_->request_key_frame(); }
    void set_bitrate(uint32_t bitrate_kbps) override { inner_->set_bitrate(bitrate_kbps); }
    void shutdown() override { inner_->shutdown(); }
    std::string name() const override { return inner_->name(); }

    std::vector<int64_t> durations_us;

  private:
    std::unique_ptr<IEncoder> inner_;
    const SteadyFrom& steady_;
};

struct Options {
    std::string relay;
    std::string machine_id;
    std::string token;
    double seconds = 10;
    double warm_up = 1;
    uint32_t fps = 60;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        std::string value = argv[i + 1];
        if (key == "--relay") {
            o.relay = value;
        } else if (key == "--machine-id") {
            o.machine_id = value;
        } else if (key == "--token") {
            o.token = value;
        } else if (key == "--seconds") {
            o.seconds = std::stod(value);
        } else if (key == "--warm-up") {
            o.warm_up = std::stod(value);
        } else if (key == "--fps") {
            o.fps = static_cast<uint32_t>(std::stoul(value));
        } else {
            return false;
        }
    }
    return !o.relay.empty() && !o.machine_id.empty();
}

double percentile(std::vector<int64_t>& values, double q) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, static_cast<size_t>(q * double(values.size())));
    return double(values[index]) / 1000.0;
}

int run(const Options& options) {
    Config config;
    config.server_url = options.relay;
    config.machine_id = options.machine_id;
    config.auth_token = options.token;
    config.target_fps = options.fps;

    SteadyFrom steady;
    MacCapture mac_capture;
    StampedCapture capture(mac_capture, steady);
    if (!capture.initialize(0)) {
        std::fprintf(stderr, "capture did not start\n");
        return 1;
    }
    auto chosen =
        EncoderFactory::create_best_encoder(capture.width(), capture.height(), config.target_fps,
                                            config.bitrate_kbps, EncodeMode::LowLatency);
    WsClient ws;
    if (!chosen || !ws.connect(config.server_url, config.machine_id, config.auth_token)) {
        std::fprintf(stderr, "encoder or relay connection failed\n");
        return 1;
    }
    for (int i = 0; i < 600 && !ws.has_sessions(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("{\"event\": \"streaming\"}\n");
    std::fflush(stdout);

    auto timed = std::make_unique<TimedEncoder>(std::move(chosen), steady);
    TimedEncoder& timing = *timed;
    std::unique_ptr<IEncoder> encoder = std::move(timed);
    RequestFlags flags(config.bitrate_kbps);
    std::vector<int64_t> latencies;
    std::vector<int64_t> warm_up;  // the first one is the stream's first frame
    size_t repeats = 0;
    StreamSink sink{
        [&ws] { return ws.has_sessions(); },
        [&](const std::vector<uint8_t>& message) {
            ws.send_to_all_sessions(message);
            if (message[0] != 0x01) {
                return;
            }
            if (capture.fresh) {
                const int64_t latency = now_us() - capture.last_arrival_us;
                (steady.steady(capture.last_arrival_us) ? latencies : warm_up).push_back(latency);
                capture.fresh = false;
            } else {
                ++repeats;
            }
        },
        [&ws] { return ws.wants_key_frame(); }};
    StreamLoop loop(config, capture, encoder, flags, std::move(sink),
                    &EncoderFactory::create_best_encoder);
    std::atomic<bool> running{true};
    steady.from_us =
        now_us() + static_cast<int64_t>(options.warm_up * 1e6);  // before the first frame
    std::thread stopper([&] {
        std::this_thread::sleep_for(
            std::chrono::duration<double>(options.warm_up + options.seconds));
        running = false;
    });
    loop.run(running);
    stopper.join();
    ws.disconnect();
    encoder->shutdown();
    capture.shutdown();

    size_t frames = latencies.size();
    double median = percentile(latencies, 0.5);
    double p99 = percentile(latencies, 0.99);
    double max = latencies.empty() ? 0 : double(latencies.back()) / 1000.0;
    double encode_median = percentile(timing.durations_us, 0.5);
    double encode_p99 = percentile(timing.durations_us, 0.99);
    double taken_median = percentile(capture.waits_us, 0.5);
    double taken_p99 = percentile(capture.waits_us, 0.99);
    double first = warm_up.empty() ? 0 : double(warm_up.front()) / 1000.0;
    double warm_up_max = warm_up.empty() ? 0 : percentile(warm_up, 1.0);
    std::printf(
        "{\"frames\": %zu, \"median_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f, "
        "\"encode_median_ms\": %.3f, \"encode_p99_ms\": %.3f, \"taken_median_ms\": %.3f, "
        "\"taken_p99_ms\": %.3f, \"repeats\": %zu, \"warm_up_frames\": %zu, "
        "\"first_ms\": %.3f, \"warm_up_max_ms\": %.3f}\n",
        frames, median, p99, max, encode_median, encode_p99, taken_median, taken_p99, repeats,
        warm_up.size(), first, warm_up_max);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    os::x11::init_threads();
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s --relay URL --machine-id M --token T [--seconds S] [--fps N] "
                     "[--warm-up W]\n",
                     argv[0]);
        return 2;
    }
    spdlog::set_level(spdlog::level::warn);
    init_net_system();
    int code = run(options);
    uninit_net_system();
    return code;
}
