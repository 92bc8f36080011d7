#pragma once

// Test doubles for the runtime's collaborators: a capture that hands out queued frames and an
// encoder that records what it was asked.

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "control/input_injector.h"
#include "media/capture.h"
#include "media/encoder.h"

namespace test {

class FakeCapture : public ICapture {
  public:
    FakeCapture(uint32_t width, uint32_t height) : width_(width), height_(height) {}

    bool initialize(uint32_t) override { return true; }
    bool switch_monitor(uint32_t) override { return true; }
    void shutdown() override {}
    std::optional<CapturedFrame> capture_frame() override {
        ++polls;
        if (clock != nullptr) {
            return newest_arrived();
        }
        if (frames.empty()) {
            return std::nullopt;
        }
        auto frame = std::move(frames.front());
        frames.pop_front();
        if (taken_clock != nullptr) {
            frame.capture_time_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                        taken_clock->time_since_epoch())
                                        .count();
        }
        return frame;
    }
    // Queued frames are all there already; scheduled ones arrive on the test's clock, which the
    // wait moves on to the next arrival or the deadline.
    bool wait_for_frame(std::chrono::steady_clock::time_point deadline) override {
        if (clock == nullptr) {
            return !frames.empty();
        }
        if (!arrivals.empty() && arrivals.front() <= std::max(*clock, deadline)) {
            *clock = std::max(*clock, arrivals.front());
            return true;
        }
        *clock = std::max(*clock, deadline);
        return false;
    }
    void recycle_frame(CapturedFrame) override { ++recycled; }
    const CursorInfo& cursor_info() const override { return cursor; }
    bool has_new_cursor() const override { return cursor_dirty; }
    void clear_cursor_dirty() override { cursor_dirty = false; }
    uint32_t width() const override { return width_; }
    uint32_t height() const override { return height_; }

    void push_frame(uint32_t stride) {
        CapturedFrame f;
        f.width = width_ / 2;  // differs from the capture's size on purpose
        f.height = height_ / 2;
        f.stride = stride;
        f.data.assign(static_cast<size_t>(stride) * f.height, 0x40);
        frames.push_back(std::move(f));
    }

    // Frames that arrive at these times on `clock` (with `clock` set): each becomes the newest
    // one, stamped with its arrival and numbered from 0 in its first four bytes; one that is not
    // taken before the next arrives is lost, as in a one-frame mailbox.
    void schedule(std::chrono::steady_clock::time_point* test_clock,
                  std::deque<std::chrono::steady_clock::time_point> times) {
        clock = test_clock;
        arrivals = std::move(times);
    }

    std::deque<CapturedFrame> frames;
    // With this set, a queued frame counts as having arrived when it is taken.
    const std::chrono::steady_clock::time_point* taken_clock = nullptr;
    std::chrono::steady_clock::time_point* clock = nullptr;
    std::deque<std::chrono::steady_clock::time_point> arrivals;
    uint32_t arrived = 0;  // scheduled frames that have arrived so far
    CursorInfo cursor;
    bool cursor_dirty = false;
    int polls = 0;
    int recycled = 0;

  private:
    std::optional<CapturedFrame> newest_arrived() {
        std::optional<std::chrono::steady_clock::time_point> newest;
        while (!arrivals.empty() && arrivals.front() <= *clock) {
            newest = arrivals.front();
            arrivals.pop_front();
            ++arrived;
        }
        if (!newest) {
            return std::nullopt;
        }
        push_frame(width_ * 4);
        CapturedFrame frame = std::move(frames.back());
        frames.pop_back();
        const uint32_t number = arrived - 1;
        std::memcpy(frame.data.data(), &number, sizeof number);
        frame.capture_time_us =
            std::chrono::duration_cast<std::chrono::microseconds>(newest->time_since_epoch())
                .count();
        return frame;
    }

    uint32_t width_;
    uint32_t height_;
};

struct EncoderLog {
    std::vector<uint32_t> bitrates;  // every set_bitrate
    std::vector<uint32_t> strides;   // every encode and repeat: the stride of its picture
    std::vector<bool> forced;        // every encode and repeat: whether a key frame was asked for
    int repeats = 0;                 // every encode_again
    int key_requests = 0;
    int shutdowns = 0;
};

class FakeEncoder : public IEncoder {
  public:
    FakeEncoder(std::shared_ptr<EncoderLog> log, uint32_t kbps)
        : log_(std::move(log)), kbps_(kbps) {}

    bool initialize(uint32_t, uint32_t, uint32_t, uint32_t, EncodeMode) override { return true; }
    bool encode(const uint8_t*, uint32_t stride, std::vector<uint8_t>& out,
                bool& is_keyframe) override {
        log_->strides.push_back(stride);
        last_stride_ = stride;
        log_->forced.push_back(key_requested_);
        out.assign({0, 0, 0, 1, 0x65});
        is_keyframe = next_keyframe || key_requested_;
        key_requested_ = false;
        return encode_result;
    }
    bool encode_again(std::vector<uint8_t>& out, bool& is_keyframe) override {
        ++log_->repeats;
        log_->strides.push_back(last_stride_);  // the last picture again
        log_->forced.push_back(key_requested_);
        out.assign({0, 0, 0, 1, 0x41});
        is_keyframe = key_requested_;
        key_requested_ = false;
        return encode_result;
    }
    // Nothing to refine: every picture is as good as it gets at once.
    bool settled() const override { return true; }
    bool drain(std::vector<uint8_t>&, bool&) override { return false; }
    uint32_t held_frames() const override { return 0; }
    void request_key_frame() override {
        ++log_->key_requests;
        key_requested_ = true;
    }
    void set_bitrate(uint32_t kbps) override {
        kbps_ = kbps;
        log_->bitrates.push_back(kbps);
    }
    void shutdown() override { ++log_->shutdowns; }
    std::string name() const override { return "fake"; }

    uint32_t kbps() const { return kbps_; }

    bool encode_result = true;
    bool next_keyframe = true;

  private:
    std::shared_ptr<EncoderLog> log_;
    uint32_t kbps_;
    uint32_t last_stride_ = 0;
    bool key_requested_ = false;
};

class RecordingInjector : public IInputInjector {
  public:
    void set_screen_size(uint32_t, uint32_t) override {}
    void inject(const std::string& session_id, const vtl::InputEvent& event) override {
        sessions.push_back(session_id);
        events.push_back(event);
    }
    void release_session(const std::string&) override {}
    void release_all() override {}
    std::vector<std::string> sessions;
    std::vector<vtl::InputEvent> events;
};

}  // namespace test
