#include "core/stream_loop.h"

#include <gtest/gtest.h>

#include "core/runtime_callbacks.h"
#include "support/log_capture.h"
#include "unit/core/fakes_support.h"

namespace {

using namespace std::chrono_literals;
using test::FakeCapture;
using test::FakeEncoder;

struct BuildCall {
    uint32_t kbps;
    EncodeMode mode;
};

// A stream loop over fakes, with a clock the test moves and a record of what was sent.
class StreamLoopTest : public testing::Test {
  protected:
    StreamLoopTest() : capture_(1920, 1080), flags_(config_.bitrate_kbps) {
        encoder_ = std::make_unique<FakeEncoder>(first_log_, config_.bitrate_kbps);
    }

    StreamLoop& loop() {
        if (!loop_) {
            loop_ = std::make_unique<StreamLoop>(
                config_, capture_, encoder_, flags_,
                StreamSink{[this] { return sessions_; },
                           [this](const std::vector<uint8_t>& m) { sent_.push_back(m); }},
                [this](uint32_t w, uint32_t h, uint32_t, uint32_t kbps,
                       EncodeMode mode) -> std::unique_ptr<IEncoder> {
                    EXPECT_EQ(w, 1920u);
                    EXPECT_EQ(h, 1080u);
                    builds_.push_back({kbps, mode});
                    if (!factory_works_) {
                        return nullptr;
                    }
                    return std::make_unique<FakeEncoder>(rebuilt_log_, kbps);
                },
                [this] { return now_; });
        }
        return *loop_;
    }

    void viewer_sends(std::vector<uint8_t> message) {
        std::unique_ptr<IInputInjector> none;
        dispatch_viewer_message(ViewerMessageTargets{none, flags_}, "session", message);
    }

    FakeEncoder& encoder() { return static_cast<FakeEncoder&>(*encoder_); }

    Config config_;
    FakeCapture capture_;
    RequestFlags flags_;
    std::unique_ptr<IEncoder> encoder_;
    std::shared_ptr<test::EncoderLog> first_log_ = std::make_shared<test::EncoderLog>();
    std::shared_ptr<test::EncoderLog> rebuilt_log_ = std::make_shared<test::EncoderLog>();
    std::vector<BuildCall> builds_;
    bool factory_works_ = true;
    bool sessions_ = false;
    std::vector<std::vector<uint8_t>> sent_;
    StreamLoop::Clock::time_point now_ = StreamLoop::Clock::time_point(100s);
    std::unique_ptr<StreamLoop> loop_;
    test::LogCapture log_;
};

TEST(StreamLoopInterval, IsOneSecondDividedByTheRate) {
    struct Case {
        uint32_t fps;
        int64_t micros;
    };
    for (auto c :
         {Case{60, 16666}, Case{30, 33333}, Case{7, 142857}, Case{1, 1000000}, Case{1000001, 0}}) {
        EXPECT_EQ(StreamLoop::frame_interval(c.fps).count(), c.micros) << c.fps;
    }
}

struct ModeCase {
    const char* name;
    std::vector<uint8_t> bitrate_request;  // sent first when not empty
    uint8_t mode;
    uint32_t expected_kbps;
    EncodeMode expected_mode;
    const char* expected_line;
};

class ModeSwitch : public StreamLoopTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(ModeSwitch, RebuildsTheEncoderAtTheSwitchBitrate) {
    const auto& c = GetParam();
    if (!c.bitrate_request.empty()) {
        viewer_sends(c.bitrate_request);
    }
    viewer_sends({0x10, c.mode});
    loop().iterate();
    ASSERT_EQ(builds_.size(), 1u);
    EXPECT_EQ(builds_[0].kbps, c.expected_kbps);
    EXPECT_EQ(builds_[0].mode, c.expected_mode);
    EXPECT_EQ(flags_.target_bitrate_kbps.load(), c.expected_kbps);
    EXPECT_EQ(first_log_->shutdowns, 1);  // the old encoder is shut down before release
    EXPECT_EQ(encoder().kbps(), c.expected_kbps);
    EXPECT_TRUE(log_.contains(c.expected_line));
    EXPECT_FALSE(log_.contains("Bitrate set to"));  // a pending change is dropped
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModeSwitch,
    testing::Values(
        ModeCase{"video_floor", {}, 1, 10000, EncodeMode::Video, "Encode mode: video @ 10000 kbps"},
        ModeCase{"video_above_floor",
                 {0x0E, 0xE0, 0x2E, 0, 0},
                 1,
                 12000,
                 EncodeMode::Video,
                 "Encode mode: video @ 12000 kbps"},
        ModeCase{"any_nonzero_is_video",
                 {},
                 2,
                 10000,
                 EncodeMode::Video,
                 "Encode mode: video @ 10000 kbps"},
        ModeCase{"low_latency_takes_configured",
                 {0x0E, 0x40, 0x1F, 0, 0},
                 0,
                 4000,
                 EncodeMode::LowLatency,
                 "Encode mode: low-latency @ 4000 kbps"},
        ModeCase{"same_mode_still_rebuilds",
                 {},
                 0,
                 4000,
                 EncodeMode::LowLatency,
                 "Encode mode: low-latency @ 4000 kbps"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamLoopTest, TwoModeRequestsBeforeOneIterationFoldIntoOne) {
    viewer_sends({0x10, 1});
    viewer_sends({0x10, 0});
    loop().iterate();
    ASSERT_EQ(builds_.size(), 1u);
    EXPECT_EQ(builds_[0].mode, EncodeMode::LowLatency);
    loop().iterate();
    EXPECT_EQ(builds_.size(), 1u);
}

TEST_F(StreamLoopTest, FailedRebuildKeepsTheEncoderAndAppliesTheSwitchBitrate) {
    factory_works_ = false;
    viewer_sends({0x0E, 0xD0, 0x07, 0, 0});  // 2000
    viewer_sends({0x10, 1});
    loop().iterate();
    EXPECT_TRUE(log_.contains("Mode switch failed to create encoder; keeping current encoder"));
    EXPECT_EQ(first_log_->shutdowns, 0);
    // The pending bitrate change now carries the switch bitrate, not the requested 2000.
    EXPECT_EQ(first_log_->bitrates, std::vector<uint32_t>{10000});
    EXPECT_TRUE(log_.contains("Bitrate set to 10000 kbps"));
}

TEST_F(StreamLoopTest, BitrateRequestsApplyWithoutFloorOrCeiling) {
    viewer_sends({0x10, 1});
    loop().iterate();
    viewer_sends({0x0E, 0xD0, 0x07, 0, 0});  // 2000 in video mode: no floor outside a switch
    loop().iterate();
    viewer_sends({0x0E, 0, 0, 0, 0});
    loop().iterate();
    EXPECT_EQ(rebuilt_log_->bitrates, (std::vector<uint32_t>{2000, 0}));
    EXPECT_TRUE(log_.contains("Bitrate set to 2000 kbps"));
    EXPECT_TRUE(log_.contains("Bitrate set to 0 kbps"));
}

TEST_F(StreamLoopTest, NothingIsTakenOrSentWithoutAReadySession) {
    capture_.push_frame(1920 * 4);
    now_ += 10s;
    capture_.cursor_dirty = true;
    loop().iterate();
    EXPECT_EQ(capture_.polls, 0);
    EXPECT_TRUE(first_log_->strides.empty());
    EXPECT_TRUE(sent_.empty());
}

TEST_F(StreamLoopTest, NewFrameIsEncodedOnceAndSentWithTheCaptureSize) {
    sessions_ = true;
    capture_.push_frame(1920 * 4 + 64);
    loop().iterate();
    ASSERT_EQ(first_log_->strides, std::vector<uint32_t>{1920 * 4 + 64});
    ASSERT_EQ(sent_.size(), 1u);
    const auto& m = sent_[0];
    ASSERT_EQ(m.size(), 14u + 5u);
    EXPECT_EQ(m[0], 0x01);
    EXPECT_EQ(m[9], 1);                   // key frame as the encoder reported it
    EXPECT_EQ(m[10] | m[11] << 8, 1920);  // the capture's size, not the frame's
    EXPECT_EQ(m[12] | m[13] << 8, 1080);

    loop().iterate();  // no new frame: nothing encoded, nothing sent
    EXPECT_EQ(first_log_->strides.size(), 1u);
    EXPECT_EQ(sent_.size(), 1u);

    encoder().next_keyframe = false;
    capture_.push_frame(1920 * 4);
    loop().iterate();
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[1][9], 0);
}

TEST_F(StreamLoopTest, FailedEncodeDropsTheFrame) {
    sessions_ = true;
    encoder().encode_result = false;
    capture_.push_frame(1920 * 4);
    loop().iterate();
    EXPECT_EQ(first_log_->strides.size(), 1u);
    EXPECT_TRUE(sent_.empty());
}

TEST_F(StreamLoopTest, StatisticsEveryTwoSecondsWhileASessionIsReady) {
    sessions_ = true;
    loop().iterate();
    now_ += 1999ms;
    loop().iterate();
    EXPECT_TRUE(sent_.empty());
    now_ += 1ms;
    loop().iterate();
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].size(), 25u);
    EXPECT_EQ(sent_[0][0], 0x0F);
    now_ += 1s;
    loop().iterate();
    EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(StreamLoopTest, FirstReadyIterationAfterALongPauseSendsStatisticsAtOnce) {
    loop().iterate();
    now_ += 30s;  // no session meanwhile: the sample time is not advanced
    sessions_ = true;
    loop().iterate();
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0][0], 0x0F);
}

TEST_F(StreamLoopTest, CursorChangeIsSentOnceAndCleared) {
    sessions_ = true;
    capture_.cursor = CursorInfo{true, 10, -5, 0, 0, 0, 0, false, {}};
    capture_.cursor_dirty = true;
    loop().iterate();
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].size(), 11u);
    EXPECT_EQ(sent_[0][0], 0x03);
    EXPECT_FALSE(capture_.cursor_dirty);
    loop().iterate();
    EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(StreamLoopTest, RunEndsWhenTheFlagIsCleared) {
    std::atomic<bool> running{false};
    loop().run(running);  // no iteration at all
    EXPECT_TRUE(first_log_->strides.empty());

    running = true;
    sessions_ = true;
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        running = false;
    });
    auto start = StreamLoop::Clock::now();
    loop().run(running);
    stopper.join();
    EXPECT_LT(StreamLoop::Clock::now() - start, 2s);
}

}  // namespace
