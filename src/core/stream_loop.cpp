#include "core/stream_loop.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <thread>

#include "transport/wire/protocol.h"

namespace {

constexpr uint32_t kVideoModeMinKbps = 10000;
constexpr auto kStatsPeriod = std::chrono::seconds(2);
// Repeats of one still spell: far more than any of our tunings holds back, and two seconds of
// refining at the stream's rate. An encoder that never lets a frame out, or never settles on a
// picture, is left alone after this many.
constexpr uint32_t kMinRepeats = 64;
constexpr uint32_t kRepeatSeconds = 2;
constexpr uint32_t kMaxRepeats = 1000;

}  // namespace

StreamLoop::StreamLoop(const Config& config, ICapture& capture, std::unique_ptr<IEncoder>& encoder,
                       RequestFlags& flags, StreamSink sink, EncoderMaker make_encoder,
                       std::function<Clock::time_point()> now, Sleep sleep,
                       EncoderSwitch::Launch launch)
    : config_(config),
      capture_(capture),
      encoder_(encoder),
      flags_(flags),
      sink_(std::move(sink)),
      make_encoder_(std::move(make_encoder)),
      now_(std::move(now)),
      sleep_(std::move(sleep)),
      switch_(std::move(launch)),
      frame_interval_(frame_interval(config.target_fps)),
      last_stats_(now_()),
      activity_(frame_interval_) {}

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
    switch_.wait();
    give_back_last_frame();
}

// The next iteration starts when a frame has arrived that may be encoded, or one frame interval
// after this one started, whichever comes first: requests, statistics and the stop flag are
// looked at at least that often. Without a ready session the mailbox is not read, so a frame in
// it would end every wait at once: the loop then sleeps the interval out.
void StreamLoop::wait_after(Clock::time_point started) {
    auto deadline = started + frame_interval_;
    if (streamed_ && still_screen_work_left()) {
        // Held frames go out as soon as the screen is still; refining repeats keep their pace.
        auto due = activity_.still_from();
        if (packets_behind_ == 0) {
            due = std::max(due, next_refine_);
        }
        deadline = std::min(deadline, std::max(due, now_()));
    }
    const auto earliest = next_encode();
    if (!streamed_ || earliest >= deadline) {
        sleep_until(deadline);
        return;
    }
    sleep_until(earliest);
    capture_.wait_for_frame(deadline);
}

uint32_t StreamLoop::repeats_per_still_spell() const {
    const uint64_t refining = uint64_t{kRepeatSeconds} * config_.target_fps;
    return static_cast<uint32_t>(std::clamp<uint64_t>(refining, kMinRepeats, kMaxRepeats));
}

bool StreamLoop::still_screen_work_left() const {
    return last_frame_ && repeats_left_ > 0 && (packets_behind_ > 0 || !encoder_->settled());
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
    if (!switch_.building()) {
        if (!flags_.mode_switch_requested.exchange(false)) {
            return;
        }
        start_mode_switch();
    }
    auto built = switch_.take_built();
    if (!built) {
        return;  // still being built; the old encoder goes on meanwhile
    }
    if (!*built) {
        spdlog::error("Mode switch failed to create encoder; keeping current encoder");
        return;
    }
    hand_over(std::move(*built));
    flags_.bitrate_change_requested.store(false);
    spdlog::info("Encode mode: {} @ {} kbps", flags_.current_mode == 1 ? "video" : "low-latency",
                 switch_kbps_);
}

void StreamLoop::start_mode_switch() {
    flags_.current_mode = flags_.requested_mode.load() == 1 ? 1 : 0;
    uint32_t kbps = config_.bitrate_kbps;
    if (flags_.current_mode == 1) {
        kbps = std::max(flags_.target_bitrate_kbps.load(), kVideoModeMinKbps);
    }
    flags_.target_bitrate_kbps.store(kbps);
    switch_kbps_ = kbps;
    switch_.build(make_encoder_, capture_.width(), capture_.height(), config_.target_fps, kbps,
                  static_cast<EncodeMode>(flags_.current_mode));
}

// What the old encoder holds back was painted and has not been seen: it goes out ahead of the
// new encoder's first frame. Nobody watching, nothing is waited for.
void StreamLoop::hand_over(std::unique_ptr<IEncoder> replacement) {
    std::vector<std::vector<uint8_t>> later;
    bool fed = false;
    if (streamed_) {
        bool keyframe = false;
        while (encoder_->drain(encoded_, keyframe)) {
            send_video(encoded_, keyframe);
            fed = take_frame_into(*replacement, later) || fed;
        }
    }
    switch_.release(std::move(encoder_));
    encoder_ = std::move(replacement);
    for (const auto& message : later) {
        sink_.send_to_all_sessions(message);
    }
    // A still screen would bring the new encoder no frame: it starts with the picture on screen,
    // which also fills its pipeline once, so the next change comes out as fast as any. Its first
    // frame is a key frame anyway.
    packets_behind_ = encoder_->held_frames();
    key_frame_due_ = false;
    key_frame_coming_ = false;
    encoder_is_new_ = !fed;
    repeats_left_ = repeats_per_still_spell();
}

bool StreamLoop::take_frame_into(IEncoder& replacement, std::vector<std::vector<uint8_t>>& later) {
    auto frame = capture_.capture_frame();
    if (!frame) {
        return false;
    }
    const auto arrived =
        std::min(now_(), Clock::time_point(std::chrono::microseconds(frame->capture_time_us)));
    keep_pace(arrived);
    activity_.changed(arrived);
    std::vector<uint8_t> out;
    bool keyframe = false;
    if (replacement.encode(frame->data.data(), frame->stride, out, keyframe)) {
        later.push_back(vtl::Protocol::build_video_frame(
            out, static_cast<uint16_t>(encoded_size(capture_.width())),
            static_cast<uint16_t>(encoded_size(capture_.height())), keyframe));
    }
    give_back_last_frame();
    last_frame_ = std::move(*frame);
    return true;
}

void StreamLoop::apply_bitrate_change() {
    if (switch_.building() || !flags_.bitrate_change_requested.exchange(false)) {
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
    work_on_still_screen();
}

void StreamLoop::send_new_frame(CapturedFrame frame) {
    const auto arrived =
        std::min(now_(), Clock::time_point(std::chrono::microseconds(frame.capture_time_us)));
    keep_pace(arrived);
    activity_.changed(arrived);
    encode_and_send(frame);
    packets_behind_ = encoder_->held_frames();
    repeats_left_ = repeats_per_still_spell();
    next_refine_ = Clock::time_point::min();
    give_back_last_frame();
    last_frame_ = std::move(frame);
}

// A still screen delivers no frame that could become the key frame: the picture it shows is
// encoded again, and a new encoder is given it. Neither is a new frame, so the pace of new
// frames stays as it was; what the encoder makes of it is refined like any picture.
void StreamLoop::send_last_frame_again() {
    if (encoder_is_new_) {
        encode_and_send(*last_frame_);
    } else {
        encode_again_and_send();
    }
    packets_behind_ = encoder_->held_frames();
    repeats_left_ = repeats_per_still_spell();
    next_refine_ = now_() + frame_interval_;
}

void StreamLoop::give_back_last_frame() {
    if (last_frame_) {
        capture_.recycle_frame(std::move(*last_frame_));
        last_frame_.reset();
    }
}

void StreamLoop::work_on_still_screen() {
    if (!still_screen_work_left() || now_() < activity_.still_from()) {
        return;
    }
    if (packets_behind_ > 0) {
        push_out_held_frames();
        return;
    }
    refine();
}

// A screen that stops changing delivers no more frames, and an encoder that looks ahead would
// keep its last changes until the screen changes again. The last picture, fed again as fast as
// the encoder takes it, pushes them out at once; the repeats cost next to nothing to encode.
// A new frame that arrives meanwhile ends the repeats: it pushes them out as well.
void StreamLoop::push_out_held_frames() {
    while (packets_behind_ > 0 && repeats_left_ > 0 && !capture_.wait_for_frame(now_())) {
        --repeats_left_;
        const uint32_t before = encoder_->held_frames();
        if (encode_again_and_send()) {
            const uint32_t after = encoder_->held_frames();
            const uint32_t released = before + 1 - std::min(before + 1, after);
            packets_behind_ -= std::min(packets_behind_, released);
        }
    }
    next_refine_ = now_() + frame_interval_;
}

// What a change first gets is what one frame's share of the rate buys; the same picture sent
// again is refined, once a frame interval, as the rate allows, until the encoder takes it for
// good enough. At the stream's rate, as any frame, so that the repeats never take more of the
// rate than a changing screen would.
void StreamLoop::refine() {
    const auto now = now_();
    if (now < next_refine_) {
        return;
    }
    --repeats_left_;
    next_refine_ = now + frame_interval_;
    encode_again_and_send();
    if (encoder_->settled()) {
        // An encoder that holds frames back settles on what comes out; the refined repeats
        // still inside go out too.
        packets_behind_ = encoder_->held_frames();
    }
}

bool StreamLoop::encode_and_send(const CapturedFrame& frame) {
    encoder_is_new_ = false;
    encoded_.clear();
    bool keyframe = false;
    key_frame_coming_ = key_frame_coming_ || key_frame_due_;
    key_frame_due_ = false;
    const bool encoded = encoder_->encode(frame.data.data(), frame.stride, encoded_, keyframe);
    return finish_encode(encoded, keyframe);
}

bool StreamLoop::encode_again_and_send() {
    encoded_.clear();
    bool keyframe = false;
    key_frame_coming_ = key_frame_coming_ || key_frame_due_;
    key_frame_due_ = false;
    const bool encoded = encoder_->encode_again(encoded_, keyframe);
    return finish_encode(encoded, keyframe);
}

bool StreamLoop::finish_encode(bool encoded, bool keyframe) {
    // Out, or lost with everything else the encoder held: a later request may ask again.
    if (keyframe || encoder_->held_frames() == 0) {
        key_frame_coming_ = false;
    }
    if (!encoded) {
        return false;
    }
    send_video(encoded_, keyframe);
    return true;
}

void StreamLoop::send_video(const std::vector<uint8_t>& bytes, bool keyframe) {
    sink_.send_to_all_sessions(vtl::Protocol::build_video_frame(
        bytes, static_cast<uint16_t>(encoded_size(capture_.width())),
        static_cast<uint16_t>(encoded_size(capture_.height())), keyframe));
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
void StreamLoop::keep_pace(Clock::time_point arrived) {
    place_ = last_encode_ == Clock::time_point::min() ? arrived
                                                      : std::max(place_ + frame_interval_, arrived);
    last_encode_ = now_();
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
