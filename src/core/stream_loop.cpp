#include "core/stream_loop.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <thread>

#include "transport/protocol.h"

namespace {

constexpr uint32_t kVideoModeMinKbps = 10000;
constexpr auto kStatsPeriod = std::chrono::seconds(2);
// Far more than any of our tunings holds back; an encoder that takes frames and never lets one
// out stops being fed on a still screen after this many.
constexpr uint32_t kMaxRefeeds = 64;

}  // namespace

StreamLoop::StreamLoop(const Config& config, ICapture& capture, std::unique_ptr<IEncoder>& encoder,
                       RequestFlags& flags, StreamSink sink, EncoderMaker make_encoder,
                       std::function<Clock::time_point()> now, Sleep sleep)
    : config_(config),
      capture_(capture),
      encoder_(encoder),
      flags_(flags),
      sink_(std::move(sink)),
      make_encoder_(std::move(make_encoder)),
      now_(std::move(now)),
      sleep_(std::move(sleep)),
      frame_interval_(frame_interval(config.target_fps)),
      last_stats_(now_()) {}

std::chrono::microseconds StreamLoop::frame_interval(uint32_t target_fps) {
    return std::chrono::microseconds(target_fps == 0 ? 0 : 1000000u / target_fps);
}

void StreamLoop::sleep_for(std::chrono::nanoseconds duration) {
    std::this_thread::sleep_for(duration);
}

void StreamLoop::run(const std::atomic<bool>& running) {
    while (running.load()) {
        auto t0 = now_();
        iterate();
        wait_after(t0);
    }
    give_back_last_frame();
}

// The next iteration starts when a frame has arrived that may be encoded, or one frame interval
// after this one started, whichever comes first: requests, statistics and the stop flag are
// looked at at least that often. Without a ready session the mailbox is not read, so a frame in
// it would end every wait at once: the loop then sleeps the interval out.
void StreamLoop::wait_after(Clock::time_point started) {
    auto deadline = started + frame_interval_;
    if (last_frame_ && packets_behind_ > 0) {
        deadline = std::min(deadline, std::max(still_from(), now_()));  // held frames go out then
    }
    const auto earliest = next_encode();
    if (!streamed_ || earliest >= deadline) {
        sleep_until(deadline);
        return;
    }
    sleep_until(earliest);
    capture_.wait_for_frame(deadline);
}

void StreamLoop::sleep_until(Clock::time_point when) {
    const auto now = now_();
    if (when > now) {  // compared first: `when` may be the clock's earliest time
        sleep_(std::chrono::duration_cast<std::chrono::nanoseconds>(when - now));
    }
}

void StreamLoop::iterate() {
    apply_mode_switch();
    apply_bitrate_change();
    streamed_ = sink_.has_sessions();
    if (streamed_) {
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
    // What the old encoder held went with it, and a still screen would bring the new one no
    // frame: it starts with the picture on screen, which also fills its pipeline once, so the
    // next change comes out as fast as any. Its first frame is a key frame anyway.
    packets_behind_ = 0;
    key_frame_due_ = false;
    key_frame_coming_ = false;
    encoder_is_new_ = true;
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
    ask_for_key_frame();
    send_frame();
    send_statistics();
    send_cursor();
}

// A session wants a key frame until one has been sent to it. The encoder is asked once, and not
// again before the frame it was asked for has come out: one that holds frames back puts it out
// some frames later.
void StreamLoop::ask_for_key_frame() {
    if (key_frame_due_ || key_frame_coming_ || !sink_.wants_key_frame || !sink_.wants_key_frame()) {
        return;
    }
    encoder_->request_key_frame();
    key_frame_due_ = true;
}

void StreamLoop::send_frame() {
    const auto now = now_();
    if (now >= next_encode()) {
        if (auto frame = capture_.capture_frame()) {
            send_new_frame(std::move(*frame));
            return;
        }
    } else if (capture_.wait_for_frame(now)) {
        return;  // a frame waiting now is taken when the interval is over, as the key frame too
    }
    if ((key_frame_due_ || encoder_is_new_) && last_frame_) {
        send_last_frame_again();
    }
    push_out_held_frames();
}

void StreamLoop::send_new_frame(CapturedFrame frame) {
    keep_pace(frame);
    encode_and_send(frame);
    packets_behind_ = encoder_->held_frames();
    refeeds_left_ = kMaxRefeeds;
    give_back_last_frame();
    last_frame_ = std::move(frame);
}

// A still screen delivers no frame that could become the key frame: the picture it shows is
// encoded again. It is no new frame, so the pace of new frames stays as it was.
void StreamLoop::send_last_frame_again() {
    encode_and_send(*last_frame_);
    packets_behind_ = encoder_->held_frames();
    refeeds_left_ = kMaxRefeeds;
}

void StreamLoop::give_back_last_frame() {
    if (last_frame_) {
        capture_.recycle_frame(std::move(*last_frame_));
        last_frame_.reset();
    }
}

// A screen that stops changing delivers no more frames, and an encoder that looks ahead would
// keep its last changes until the screen changes again. The last picture, fed again as fast as
// the encoder takes it, pushes them out at once; the repeats cost next to nothing to encode.
// A new frame that arrives meanwhile ends the repeats: it pushes them out as well. The screen
// counts as still once a whole interval has passed without a new frame: between the frames of
// a screen that changes at the stream's rate the encoder is fed no repeats, which would take
// their share of the bit rate and send the viewers pictures nobody painted.
void StreamLoop::push_out_held_frames() {
    if (!last_frame_ || packets_behind_ == 0 || now_() < still_from()) {
        return;
    }
    while (last_frame_ && packets_behind_ > 0 && refeeds_left_ > 0 &&
           !capture_.wait_for_frame(now_())) {
        --refeeds_left_;
        const uint32_t before = encoder_->held_frames();
        if (encode_and_send(*last_frame_)) {
            const uint32_t after = encoder_->held_frames();
            const uint32_t released = before + 1 - std::min(before + 1, after);
            packets_behind_ -= std::min(packets_behind_, released);
        }
    }
}

bool StreamLoop::encode_and_send(const CapturedFrame& frame) {
    encoder_is_new_ = false;
    encoded_.clear();
    bool keyframe = false;
    key_frame_coming_ = key_frame_coming_ || key_frame_due_;
    key_frame_due_ = false;
    const bool encoded = encoder_->encode(frame.data.data(), frame.stride, encoded_, keyframe);
    // Out, or lost with everything else the encoder held: a later request may ask again.
    if (keyframe || encoder_->held_frames() == 0) {
        key_frame_coming_ = false;
    }
    if (!encoded) {
        return false;
    }
    sink_.send_to_all_sessions(vtl::Protocol::build_video_frame(
        encoded_, static_cast<uint16_t>(encoded_size(capture_.width())),
        static_cast<uint16_t>(encoded_size(capture_.height())), keyframe));
    return true;
}

// The frames encoded keep to a grid of frame intervals that counts from their arrival, not from
// their encode, which comes a copy and a wake-up later: at the capture's own rate each frame
// would otherwise wait that much longer than the one before. Each frame's place on the grid is
// its arrival, or one interval after the place of the frame before when it arrived sooner. A
// frame may be encoded as soon as the previous one's place, and never sooner than half an
// interval after the previous encode: one frame of an interval may come early, which the
// capture's frames do after one out of step (its first picture, a pointer move) and when they
// come a little early or late, yet on average no more than target_fps frames a second are
// encoded. A grid that allowed less would hold every frame of a painter at the capture's rate
// for most of an interval, for good, once it was out of step with it.
void StreamLoop::keep_pace(const CapturedFrame& frame) {
    const auto now = now_();
    const auto arrived =
        std::min(now, Clock::time_point(std::chrono::microseconds(frame.capture_time_us)));
    place_ = last_encode_ == Clock::time_point::min() ? arrived
                                                      : std::max(place_ + frame_interval_, arrived);
    last_encode_ = now;
}

// One interval after the last new frame's place on the grid: a frame of a screen that changes
// at the stream's rate comes by then, also one that follows an early frame on time.
StreamLoop::Clock::time_point StreamLoop::still_from() const {
    return last_encode_ == Clock::time_point::min() ? last_encode_ : place_ + frame_interval_;
}

StreamLoop::Clock::time_point StreamLoop::next_encode() const {
    if (last_encode_ == Clock::time_point::min()) {
        return last_encode_;
    }
    return std::max(place_, last_encode_ + frame_interval_ / 2);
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
