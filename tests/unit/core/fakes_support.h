#pragma once

// Test doubles for the runtime's collaborators: a capture that hands out queued frames and an
// encoder that records what it was asked.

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
        if (frames.empty()) {
            return std::nullopt;
        }
        auto frame = std::move(frames.front());
        frames.pop_front();
        return frame;
    }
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

    std::deque<CapturedFrame> frames;
    CursorInfo cursor;
    bool cursor_dirty = false;
    int polls = 0;

  private:
    uint32_t width_;
    uint32_t height_;
};

struct EncoderLog {
    std::vector<uint32_t> bitrates;  // every set_bitrate
    std::vector<uint32_t> strides;   // every encode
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
        out.assign({0, 0, 0, 1, 0x65});
        is_keyframe = next_keyframe;
        return encode_result;
    }
    uint32_t held_frames() const override { return 0; }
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
};

class RecordingInjector : public IInputInjector {
  public:
    void set_screen_size(uint32_t, uint32_t) override {}
    void inject(const vtl::InputEvent& event) override { events.push_back(event); }
    std::vector<vtl::InputEvent> events;
};

}  // namespace test
