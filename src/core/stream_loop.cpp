#include "core/stream_loop.h"

#include <spdlog/spdlog.h>

#include <thread>

#include "transport/protocol.h"

namespace {

constexpr uint32_t kVideoModeMinKbps = 10000;
constexpr auto kStatsPeriod = std::chrono::seconds(2);

}  // namespace

StreamLoop::StreamLoop(const Config& config, ICapture& capture, std::unique_ptr<IEncoder>& encoder,
                       RequestFlags& flags, StreamSink sink, EncoderMaker make_encoder,
                       std::function<Clock::time_point()> now)
    : config_(config),
      capture_(capture),
      encoder_(encoder),
      flags_(flags),
      sink_(std::move(sink)),
      make_encoder_(std::move(make_encoder)),
      now_(std::move(now)),
      frame_interval_(frame_interval(config.target_fps)),
      last_stats_(now_()) {}

std::chrono::microseconds StreamLoop::frame_interval(uint32_t target_fps) {
    return std::chrono::microseconds(target_fps == 0 ? 0 : 1000000u / target_fps);
}

void StreamLoop::run(const std::atomic<bool>& running) {
    while (running.load()) {
        auto t0 = Clock::now();
        iterate();
        auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(frame_interval_) -
                         (Clock::now() - t0);
        if (remaining.count() > 0) {
            std::this_thread::sleep_for(remaining);
        }
    }
}

void StreamLoop::iterate() {
    apply_mode_switch();
    apply_bitrate_change();
    if (sink_.has_sessions()) {
        stream();
    }
}

void StreamLoop::apply_mode_switch() {
    if (!flags_.mode_switch_requested.exchange(false)) {
        return;
    }
    flags_.current_mode = flags_.requested_mode.load() == 1 ? 1 : 0;
    uint32_t kbps = config_.bitrate_kbps;
    if (flags_.current_mode == 1) {
        kbps = std::max(flags_.target_bitrate_kbps.load(), kVideoModeMinKbps);
    }
    flags_.target_bitrate_kbps.store(kbps);
    auto replacement = make_encoder_(capture_.width(), capture_.height(), config_.target_fps, kbps,
                                     static_cast<EncodeMode>(flags_.current_mode));
    if (!replacement) {
        spdlog::error("Mode switch failed to create encoder; keeping current encoder");
        return;
    }
    encoder_->shutdown();
    encoder_ = std::move(replacement);
    flags_.bitrate_change_requested.store(false);
    spdlog::info("Encode mode: {} @ {} kbps", flags_.current_mode == 1 ? "video" : "low-latency",
                 kbps);
}

void StreamLoop::apply_bitrate_change() {
    if (!flags_.bitrate_change_requested.exchange(false)) {
        return;
    }
    uint32_t kbps = flags_.target_bitrate_kbps.load();
    encoder_->set_bitrate(kbps);
    spdlog::info("Bitrate set to {} kbps", kbps);
}

void StreamLoop::stream() {
    send_frame();
    send_statistics();
    send_cursor();
}

void StreamLoop::send_frame() {
    auto frame = capture_.capture_frame();
    if (!frame) {
        return;
    }
    encoded_.clear();
    bool keyframe = false;
    if (!encoder_->encode(frame->data.data(), frame->stride, encoded_, keyframe)) {
        return;
    }
    sink_.send_to_all_sessions(
        vtl::Protocol::build_video_frame(encoded_, static_cast<uint16_t>(capture_.width()),
                                         static_cast<uint16_t>(capture_.height()), keyframe));
}

void StreamLoop::send_statistics() {
    auto now = now_();
    if (now - last_stats_ < kStatsPeriod) {
        return;
    }
    last_stats_ = now;
    auto sample = stats_.collect();
    sink_.send_to_all_sessions(vtl::Protocol::build_system_stats(
        sample.cpu_percent, sample.mem_used_mb, sample.mem_total_mb, sample.process_count));
}

void StreamLoop::send_cursor() {
    if (!capture_.has_new_cursor()) {
        return;
    }
    const auto& c = capture_.cursor_info();
    sink_.send_to_all_sessions(vtl::Protocol::build_cursor_update(
        c.visible, c.x, c.y, c.has_shape, c.width, c.height, c.hotspot_x, c.hotspot_y, c.pixels));
    capture_.clear_cursor_dirty();
}
