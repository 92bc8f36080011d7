#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/config.h"
#include "core/encoder_switch.h"
#include "core/request_flags.h"
#include "core/screen_activity.h"
#include "media/capture.h"
#include "media/encoder.h"
#include "platform/system_stats_collector.h"

// Where the loop's messages go: the relay client's ready sessions.
struct StreamSink {
    std::function<bool()> has_sessions;
    std::function<void(const std::vector<uint8_t>&)> send_to_all_sessions;
    // A ready session cannot show the stream before a key frame; none when nobody asks.
    std::function<bool()> wants_key_frame = nullptr;
};

// The agent thread's paced loop: applies pending encode-mode and bitrate requests, and while a
// session is ready sends the newest frame, a statistics sample every 2 s and cursor changes.
// It alone touches the encoder and the capture.
//
// A new frame is encoded as soon as it arrives, within a grid of frame intervals that lets one
// frame of an interval come early but never sooner than half an interval after the previous
// encode, so that at most target_fps frames a second are encoded on average; an iteration
// starts at the latest one interval after the last.
//
// A viewer that cannot decode what comes next (it has just joined, or lost a frame) gets a key
// frame: the next frame encoded is one, and on a still screen the last frame is encoded again
// as one; an encoder built by a mode switch starts with that frame too.
//
// Once the screen is still in fact (ScreenActivity: a pause longer than its changes' rhythm),
// the last picture is encoded again: as fast as the encoder takes it while it still holds
// frames back, so that they come out, then once a frame interval until the encoder has settled
// on it, so that the picture the viewers see is refined to what the rate allows. A still screen
// costs nothing after that. The repeats of one still spell are bounded.
//
// A mode switch drains the encoder it replaces, so that the frames it held reach the viewers;
// frames that arrive meanwhile go into the new encoder and out after them. With a launch that
// builds in the background, the old encoder goes on streaming while the new one is built, and
// mode and bitrate requests wait until the switch is done.
class StreamLoop {
  public:
    using Clock = std::chrono::steady_clock;
    using Sleep = std::function<void(std::chrono::nanoseconds)>;

    StreamLoop(const Config& config, ICapture& capture, std::unique_ptr<IEncoder>& encoder,
               RequestFlags& flags, StreamSink sink, EncoderMaker make_encoder,
               std::function<Clock::time_point()> now = &Clock::now, Sleep sleep = &sleep_for,
               EncoderSwitch::Launch launch = EncoderSwitch::at_once());

    // Iterations until `running` is false. Between two, the loop waits on `now`'s clock for the
    // capture's next frame, at most for the rest of the frame interval.
    void run(const std::atomic<bool>& running);
    // One iteration without the waiting.
    void iterate();

    // 1000000 / fps microseconds, in unsigned integer division.
    static std::chrono::microseconds frame_interval(uint32_t target_fps);

  private:
    static void sleep_for(std::chrono::nanoseconds duration);
    void wait_after(Clock::time_point started);
    void sleep_until(Clock::time_point when);
    void apply_mode_switch();
    void start_mode_switch();
    void hand_over(std::unique_ptr<IEncoder> replacement);
    // A frame that arrived while the old encoder lets out what it held goes into the new one;
    // its message waits in `later`. True when there was one.
    bool take_frame_into(IEncoder& replacement, std::vector<std::vector<uint8_t>>& later);
    void apply_bitrate_change();
    void stream();
    void ask_for_key_frame();
    void send_frame();
    void send_new_frame(CapturedFrame frame);
    void send_last_frame_again();
    void work_on_still_screen();
    void push_out_held_frames();
    void refine();
    bool encode_and_send(const CapturedFrame& frame);
    bool encode_again_and_send();
    bool finish_encode(bool encoded, bool keyframe);
    void send_video(const std::vector<uint8_t>& bytes, bool keyframe);
    // True while the last picture has repeats coming: held frames to push out, or a picture the
    // encoder has not settled on.
    bool still_screen_work_left() const;
    uint32_t repeats_per_still_spell() const;
    void keep_pace(Clock::time_point arrived);
    // No encode of a new frame starts before this.
    Clock::time_point next_encode() const;
    void give_back_last_frame();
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
    EncoderSwitch switch_;
    uint32_t switch_kbps_ = 0;
    std::chrono::microseconds frame_interval_;
    SystemStatsCollector stats_;
    Clock::time_point last_stats_;
    std::vector<uint8_t> encoded_;
    // The newest frame given to the encoder, kept for a key frame of a still screen and for
    // the first picture of an encoder a mode switch built; the packets still to come out before
    // it has reached the viewers; the repeats left for this still spell, and when the next
    // refining one is due.
    std::optional<CapturedFrame> last_frame_;
    uint32_t packets_behind_ = 0;
    uint32_t repeats_left_ = 0;
    Clock::time_point next_refine_ = Clock::time_point::min();
    ScreenActivity activity_;
    // The encoder was asked for a key frame and no frame has gone in since; one went in as a key
    // frame and has not come out yet. No new request is made meanwhile.
    bool key_frame_due_ = false;
    bool key_frame_coming_ = false;
    // A mode switch built the encoder, and no frame has gone into it yet.
    bool encoder_is_new_ = false;
    // The last encoded frame's place on the grid: its arrival, or one frame interval after the
    // place of the one before when it came sooner; and when that encode began.
    Clock::time_point place_ = Clock::time_point::min();
    Clock::time_point last_encode_ = Clock::time_point::min();
    // The last iteration streamed, so a frame it leaves behind is taken by the next one.
    bool streamed_ = false;
};
