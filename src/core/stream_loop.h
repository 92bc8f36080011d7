#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/config.h"
#include "core/request_flags.h"
#include "media/capture.h"
#include "media/encoder.h"
#include "platform/system_stats_collector.h"

// Where the loop's messages go: the relay client's ready sessions.
struct StreamSink {
    std::function<bool()> has_sessions;
    std::function<void(const std::vector<uint8_t>&)> send_to_all_sessions;
};

using EncoderMaker = std::function<std::unique_ptr<IEncoder>(
    uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_kbps, EncodeMode mode)>;

// The agent thread's paced loop: applies pending encode-mode and bitrate requests, and while a
// session is ready sends the newest frame, a statistics sample every 2 s and cursor changes.
// It alone touches the encoder and the capture.
class StreamLoop {
  public:
    using Clock = std::chrono::steady_clock;
    using Sleep = std::function<void(std::chrono::nanoseconds)>;

    StreamLoop(const Config& config, ICapture& capture, std::unique_ptr<IEncoder>& encoder,
               RequestFlags& flags, StreamSink sink, EncoderMaker make_encoder,
               std::function<Clock::time_point()> now = &Clock::now, Sleep sleep = &sleep_for);

    // Iterations until `running` is false; each one sleeps for the rest of the frame interval
    // on `now`'s clock.
    void run(const std::atomic<bool>& running);
    // One iteration without the pacing.
    void iterate();

    // 1000000 / fps microseconds, in unsigned integer division.
    static std::chrono::microseconds frame_interval(uint32_t target_fps);

  private:
    static void sleep_for(std::chrono::nanoseconds duration);
    void apply_mode_switch();
    void apply_bitrate_change();
    void stream();
    void send_frame();
    void push_out_held_frames();
    bool encode_and_send(const CapturedFrame& frame);
    void send_statistics();
    void send_cursor();

    const Config& config_;
    ICapture& capture_;
    std::unique_ptr<IEncoder>& encoder_;
    RequestFlags& flags_;
    StreamSink sink_;
    EncoderMaker make_encoder_;
    std::function<Clock::time_point()> now_;
    Sleep sleep_;
    std::chrono::microseconds frame_interval_;
    SystemStatsCollector stats_;
    Clock::time_point last_stats_;
    std::vector<uint8_t> encoded_;
    // The newest frame, kept while the encoder holds it back, and the packets still to come out
    // before it has reached the viewers.
    std::optional<CapturedFrame> last_frame_;
    uint32_t packets_behind_ = 0;
    uint32_t refeeds_left_ = 0;
};
