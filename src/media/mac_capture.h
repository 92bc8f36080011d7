#pragma once

// Screen capture through the platform's screen-capture streams: BGRA frames at the display's
// own pixel size, at most 60 a second, the pointer drawn in by the platform. Frames arrive on
// the serial queue "com.vantrel.capture" and wait in a one-frame mailbox for `capture_frame`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "media/capture.h"
#include "os/dispatch/dispatch.h"
#include "os/sck/stream.h"
#include "os/sck/stream_delegate.h"
#include "os/sck/stream_output.h"

class VTLCaptureOutput;

class MacCapture : public ICapture {
  public:
    // The capture's state while it has one. Declared here so that the sample callback can be
    // given samples made by hand.
    struct Impl;

    MacCapture();
    ~MacCapture() override;
    MacCapture(const MacCapture&) = delete;
    MacCapture& operator=(const MacCapture&) = delete;

    bool initialize(uint32_t monitor_index) override;
    bool switch_monitor(uint32_t monitor_index) override;
    void shutdown() override;
    // The stream is stopped and started again: a stopped stream costs nothing.
    void pause() override;
    void resume() override;
    std::optional<CapturedFrame> capture_frame() override;
    bool wait_for_frame(std::chrono::steady_clock::time_point deadline) override;
    void recycle_frame(CapturedFrame frame) override;
    const CursorInfo& cursor_info() const override { return cursor_; }
    // The platform draws the pointer into the frames: there is never a separate cursor.
    bool has_new_cursor() const override { return false; }
    void clear_cursor_dirty() override {}
    uint32_t width() const override { return width_; }
    uint32_t height() const override { return height_; }

  private:
    std::unique_ptr<Impl> impl_;
    CursorInfo cursor_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
};

struct MacCapture::Impl {
    std::shared_ptr<os::sck::Stream> stream;
    std::shared_ptr<VTLCaptureOutput> output;
    os::dispatch::QueueRef queue;
    std::mutex mutex;                     // guards the three below
    std::optional<CapturedFrame> latest;  // until it has been taken
    bool has_new = false;                 // `latest` has not been returned yet
    // Memory of frames nobody reads any more, for later frames: a 1080p frame is 8 MB, whose
    // fresh pages would cost more to fault in than the copy into them.
    std::vector<std::vector<uint8_t>> spare;
    std::condition_variable arrived;  // signalled by push
    bool paused = false;              // the stream was stopped by `pause` (agent thread)

    // Spare memory kept at most: enough for the frame being filled while the mailbox holds one
    // and the stream loop encodes another.
    static constexpr size_t max_spare = 2;

    // Stops the stream and waits up to `stop_wait` for the capture to let go of the display.
    void stop_stream() const;
    // Replaces the mailbox's frame (one not yet taken is lost, its memory kept as spare), marks
    // it new and wakes a waiting `wait_until`. Capture queue.
    void push(CapturedFrame frame);
    // The mailbox's frame when it is new, handed over: the mailbox is empty afterwards.
    std::optional<CapturedFrame> take();
    // Waits until a new frame is in the mailbox or `deadline` has passed; true when one is.
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    // Spare memory for the next frame, or none (capture queue).
    std::vector<uint8_t> spare_memory();
    // Keeps `memory` as spare, or frees it when enough is kept (any thread).
    void recycle(std::vector<uint8_t> memory);
};

// The stream's output and delegate. Samples arrive on the capture queue; the stop report on
// the stream's capture thread.
class VTLCaptureOutput : public os::sck::StreamOutput, public os::sck::StreamDelegate {
  public:
    // The state that samples go to; not owned. Set before the stream exists and cleared, with
    // the queue drained, before the state is freed.
    void set_owner(MacCapture::Impl* owner) { owner_.store(owner); }
    MacCapture::Impl* owner() const { return owner_.load(); }

    void did_output_sample_buffer(const os::media::SampleBufferRef& sample,
                                  os::sck::OutputType type) override;
    void did_stop_with_error(const std::optional<os::sck::Error>& error) override;

  private:
    // Atomic because the agent thread clears it while a sample callback may be reading it.
    std::atomic<MacCapture::Impl*> owner_{nullptr};
};
