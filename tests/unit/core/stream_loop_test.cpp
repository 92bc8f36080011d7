#include "core/stream_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

#include "core/runtime_callbacks.h"
#include "os/sck/frame_pacer.h"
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
                StreamSink{[this] {
                               ++iterations_;
                               if (now_ >= stop_at_ || iterations_ >= most_iterations_) {
                                   running_ = false;
                               }
                               return sessions_ && now_ < sessions_until_;
                           },
                           [this](const std::vector<uint8_t>& m) {
                               sent_.push_back(m);
                               sent_at_.push_back(now_);
                               // As the relay client: a key frame is what the viewer waited for.
                               if (m[0] == 0x01 && m[9] == 1 && key_frames_arrive_) {
                                   wants_key_frame_ = false;
                               }
                           },
                           [this] { return wants_key_frame_; }},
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
                [this] { return now_; },
                [this](std::chrono::nanoseconds d) {
                    if (sleep_on_test_clock_) {
                        now_ += d;
                    } else {
                        std::this_thread::sleep_for(d);
                    }
                });
        }
        return *loop_;
    }

    void viewer_sends(std::vector<uint8_t> message) {
        std::unique_ptr<IInputInjector> none;
        dispatch_viewer_message(ViewerMessageTargets{none, flags_}, "session", message);
    }

    FakeEncoder& encoder() { return static_cast<FakeEncoder&>(*encoder_); }

    // One iteration, then the clock moves on by a frame interval, so that the next iteration
    // may encode again.
    void iterate_for_an_interval() {
        loop().iterate();
        now_ += StreamLoop::frame_interval(config_.target_fps);
    }

    Config config_;
    FakeCapture capture_;
    RequestFlags flags_;
    std::unique_ptr<IEncoder> encoder_;
    std::shared_ptr<test::EncoderLog> first_log_ = std::make_shared<test::EncoderLog>();
    std::shared_ptr<test::EncoderLog> rebuilt_log_ = std::make_shared<test::EncoderLog>();
    std::vector<BuildCall> builds_;
    bool factory_works_ = true;
    bool sessions_ = false;
    // A viewer waits for a key frame until one is sent, unless key frames are lost on the way.
    bool wants_key_frame_ = false;
    bool key_frames_arrive_ = true;
    std::vector<std::vector<uint8_t>> sent_;
    std::vector<StreamLoop::Clock::time_point> sent_at_;
    StreamLoop::Clock::time_point now_ = StreamLoop::Clock::time_point(100s);
    // For run on the test's clock: sleeps move it on, and the loop stops at the first
    // iteration from `stop_at_` on.
    bool sleep_on_test_clock_ = false;
    StreamLoop::Clock::time_point stop_at_ = StreamLoop::Clock::time_point::max();
    std::atomic<bool> running_{true};
    int iterations_ = 0;
    int most_iterations_ = 1 << 30;  // a loop that spins ends here
    // The ready session goes at this time on the test's clock.
    StreamLoop::Clock::time_point sessions_until_ = StreamLoop::Clock::time_point::max();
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
    iterate_for_an_interval();
    ASSERT_EQ(first_log_->strides, std::vector<uint32_t>{1920 * 4 + 64});
    ASSERT_EQ(sent_.size(), 1u);
    const auto& m = sent_[0];
    ASSERT_EQ(m.size(), 14u + 5u);
    EXPECT_EQ(m[0], 0x01);
    EXPECT_EQ(m[9], 1);                   // key frame as the encoder reported it
    EXPECT_EQ(m[10] | m[11] << 8, 1920);  // the capture's size, not the frame's
    EXPECT_EQ(m[12] | m[13] << 8, 1080);

    iterate_for_an_interval();  // no new frame: nothing encoded, nothing sent
    EXPECT_EQ(first_log_->strides.size(), 1u);
    EXPECT_EQ(sent_.size(), 1u);

    encoder().next_keyframe = false;
    capture_.push_frame(1920 * 4);
    iterate_for_an_interval();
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

// A viewer that cannot decode what comes next (it has just joined, or lost a frame) asks for a
// key frame. Frames are told apart by their stride.
constexpr uint32_t kOldStride = 1920 * 4;
constexpr uint32_t kNewStride = 1920 * 4 + 64;

struct KeyFrameCase {
    const char* name;
    bool streamed_before;           // a frame went out before the viewer asked
    bool frame_waiting;             // a new frame is in the capture when it asks
    bool arrives_later;             // a new frame comes only after a few iterations
    bool key_frames_lost;           // every key frame is lost on the way: the viewer keeps asking
    std::vector<uint32_t> encoded;  // the strides encoded after the viewer asked
};

void PrintTo(const KeyFrameCase& c, std::ostream* os) {
    *os << c.name;
}

class KeyFrameRequest : public StreamLoopTest, public testing::WithParamInterface<KeyFrameCase> {};

TEST_P(KeyFrameRequest, NextFrameEncodedIsAKeyFrameAndAStillScreenIsEncodedAgain) {
    const auto& c = GetParam();
    sessions_ = true;
    encoder().next_keyframe = false;  // the encoder's own choice: no key frame
    if (c.streamed_before) {
        capture_.push_frame(kOldStride);
        iterate_for_an_interval();
        ASSERT_EQ(first_log_->strides.size(), 1u);
    }
    const size_t before = first_log_->strides.size();
    const size_t sent_before = sent_.size();
    wants_key_frame_ = true;
    key_frames_arrive_ = !c.key_frames_lost;
    if (c.frame_waiting) {
        capture_.push_frame(kNewStride);
    }
    for (int i = 0; i < 3; ++i) {
        iterate_for_an_interval();
    }
    if (c.arrives_later) {
        capture_.push_frame(kNewStride);
    }
    for (int i = 0; i < 3; ++i) {
        iterate_for_an_interval();
    }

    const std::vector<uint32_t> encoded(first_log_->strides.begin() + before,
                                        first_log_->strides.end());
    EXPECT_EQ(encoded, c.encoded);
    const std::vector<bool> forced(first_log_->forced.begin() + before, first_log_->forced.end());
    EXPECT_EQ(forced, std::vector<bool>(c.encoded.size(), true))
        << "every one asked as a key frame";
    EXPECT_EQ(first_log_->key_requests, static_cast<int>(c.encoded.size()));
    for (size_t i = sent_before; i < sent_.size(); ++i) {
        if (sent_[i][0] == 0x01) {
            EXPECT_EQ(sent_[i][9], 1) << "message " << i << " is no key frame";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyFrameRequest,
    testing::Values(
        KeyFrameCase{"still_screen", true, false, false, false, {kOldStride}},
        KeyFrameCase{"new_frame_is_the_key_frame", true, true, false, false, {kNewStride}},
        KeyFrameCase{
            "nothing_to_show_until_a_frame_comes", false, false, true, false, {kNewStride}},
        // Lost on the way, say from a full queue: asked for again at every iteration.
        KeyFrameCase{"lost_key_frames_are_made_again",
                     true,
                     false,
                     true,
                     true,
                     {kOldStride, kOldStride, kOldStride, kNewStride, kNewStride, kNewStride}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamLoopTest, StillScreenKeyFrameLeavesThePaceOfNewFramesAlone) {
    sessions_ = true;
    capture_.push_frame(kOldStride);
    loop().iterate();
    now_ += StreamLoop::frame_interval(config_.target_fps);
    wants_key_frame_ = true;
    loop().iterate();  // the still screen again, as a key frame
    ASSERT_EQ(first_log_->strides.size(), 2u);
    // A change right after it is encoded at once: the repeat was no new frame.
    capture_.push_frame(kNewStride);
    loop().iterate();
    EXPECT_EQ(first_log_->strides, (std::vector<uint32_t>{kOldStride, kOldStride, kNewStride}));
}

// An encoder that keeps the last `delay` frames back, as a look-ahead does: each frame's
// packet is its first byte, and it comes out once `delay` more frames went in, as a key frame
// when one was asked for as it went in. Each encode may take `work` on a clock.
class DelayingEncoder : public IEncoder {
  public:
    explicit DelayingEncoder(size_t delay) : delay_(delay) {}

    bool initialize(uint32_t, uint32_t, uint32_t, uint32_t, EncodeMode) override { return true; }
    bool encode(const uint8_t* bgra, uint32_t, std::vector<uint8_t>& out, bool& key) override {
        last_ = bgra[0];
        return take(out, key);
    }
    bool encode_again(std::vector<uint8_t>& out, bool& key) override {
        ++repeats;
        if (clock != nullptr) {
            repeat_times.push_back(*clock);
        }
        return take(out, key);
    }
    // Refines nothing: its pictures come out as they went in.
    bool settled() const override { return true; }
    bool drain(std::vector<uint8_t>& out, bool& key) override {
        ++*drains;
        if (held_.empty()) {
            return false;
        }
        out.assign(1, held_.front().first);
        key = held_.front().second;
        held_.pop_front();
        return true;
    }
    uint32_t held_frames() const override { return static_cast<uint32_t>(held_.size()); }
    void request_key_frame() override {
        ++key_requests;
        key_requested_ = true;
    }
    void set_bitrate(uint32_t) override {}
    void shutdown() override {}
    std::string name() const override { return "delaying"; }

    int encodes = 0;
    int repeats = 0;
    std::vector<StreamLoop::Clock::time_point> repeat_times;
    // Outlives the encoder, which a mode switch releases.
    std::shared_ptr<int> drains = std::make_shared<int>(0);
    int key_requests = 0;
    StreamLoop::Clock::time_point* clock = nullptr;
    std::chrono::microseconds work{0};

  private:
    bool take(std::vector<uint8_t>& out, bool& key) {
        ++encodes;
        if (clock != nullptr) {
            *clock += work;
        }
        held_.push_back({last_, key_requested_});
        key_requested_ = false;
        out.clear();
        key = false;
        if (held_.size() <= delay_) {
            return false;
        }
        out.push_back(held_.front().first);
        key = held_.front().second;
        held_.pop_front();
        return true;
    }

    size_t delay_;
    bool key_requested_ = false;
    uint8_t last_ = 0;
    std::deque<std::pair<uint8_t, bool>> held_;  // (packet, key frame)
};

class HeldFramesTest : public StreamLoopTest {
  protected:
    DelayingEncoder& use_delaying_encoder(size_t delay) {
        encoder_ = std::make_unique<DelayingEncoder>(delay);
        sessions_ = true;
        return static_cast<DelayingEncoder&>(*encoder_);
    }

    void push_frame(uint8_t id) {
        capture_.push_frame(1920 * 4);
        capture_.frames.back().data[0] = id;
    }

    // The frame ids in the video messages sent so far.
    std::vector<uint8_t> sent_ids() const {
        std::vector<uint8_t> ids;
        for (const auto& m : sent_) {
            if (m[0] == 0x01) {
                ids.push_back(m[14]);
            }
        }
        return ids;
    }
};

TEST_F(HeldFramesTest, StillScreenGetsTheLastFramesOutByFeedingTheLastAgain) {
    auto& encoder = use_delaying_encoder(3);
    for (uint8_t id = 1; id <= 5; ++id) {
        push_frame(id);
        iterate_for_an_interval();
    }
    EXPECT_EQ(sent_ids(), (std::vector<uint8_t>{1, 2}));
    // The screen stops changing: three repeats of frame 5 push out 3, 4 and 5, then the
    // encoder is left alone.
    for (int i = 0; i < 10; ++i) {
        iterate_for_an_interval();
    }
    EXPECT_EQ(sent_ids(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(encoder.encodes, 5 + 3);

    // A change after that goes the same way; the repeats held back come out first.
    push_frame(6);
    for (int i = 0; i < 10; ++i) {
        iterate_for_an_interval();
    }
    EXPECT_EQ(sent_ids(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 5, 5, 5, 6}));
    EXPECT_EQ(encoder.encodes, 5 + 3 + 1 + 3);
}

TEST_F(HeldFramesTest, FirstIterationOfAStillScreenPushesEverythingOut) {
    use_delaying_encoder(3);
    for (uint8_t id = 1; id <= 5; ++id) {
        push_frame(id);
        iterate_for_an_interval();
    }
    ASSERT_EQ(sent_ids(), (std::vector<uint8_t>{1, 2}));
    loop().iterate();  // as fast as the encoder takes the repeats, not one an interval
    EXPECT_EQ(sent_ids(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST_F(HeldFramesTest, KeyFrameOfAStillScreenComesOutOfALookAheadAtOnce) {
    auto& encoder = use_delaying_encoder(3);
    push_frame(1);
    iterate_for_an_interval();
    iterate_for_an_interval();  // frame 1 is out; the screen stays still
    ASSERT_EQ(sent_ids(), std::vector<uint8_t>{1});
    const size_t before = sent_.size();
    wants_key_frame_ = true;
    loop().iterate();
    ASSERT_EQ(encoder.key_requests, 1);
    std::vector<bool> keys;
    for (size_t i = before; i < sent_.size(); ++i) {
        keys.push_back(sent_[i][9] == 1);
    }
    // What the repeats before it pushed out, then the key frame.
    EXPECT_EQ(keys, (std::vector<bool>{false, false, false, true}));
    EXPECT_FALSE(wants_key_frame_);
}

TEST_F(HeldFramesTest, KeyFrameStillInTheEncoderIsNotAskedForAgain) {
    auto& encoder = use_delaying_encoder(1000);  // lets nothing out
    push_frame(1);
    iterate_for_an_interval();
    wants_key_frame_ = true;
    for (int i = 0; i < 5; ++i) {
        iterate_for_an_interval();
    }
    EXPECT_EQ(encoder.key_requests, 1);
}

// One change of a still screen through an encoder that holds 15 frames back, about what x264's
// video tuning holds: it reaches the viewers once the screen counts as still, plus the encodes
// that push it out, at any rate (it used to take 15 intervals).
class HeldFramesAtRate : public HeldFramesTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(HeldFramesAtRate, OneChangeOfAStillScreenComesOutAfterOneInterval) {
    config_.target_fps = GetParam();
    const auto interval = StreamLoop::frame_interval(config_.target_fps);
    const auto start = now_;
    const auto work = 2ms;
    capture_.schedule(&now_, {start + 5ms});
    auto& encoder = use_delaying_encoder(15);
    encoder.clock = &now_;
    encoder.work = work;
    sleep_on_test_clock_ = true;
    stop_at_ = start + 4s;

    loop().run(running_);

    std::optional<StreamLoop::Clock::time_point> out;
    for (size_t i = 0; i < sent_.size() && !out; ++i) {
        if (sent_[i][0] == 0x01 && sent_[i][14] == 0) {
            out = sent_at_[i];
        }
    }
    ASSERT_TRUE(out) << "the change never came out";
    // Still once an interval and a bit went by without a change, then the repeats.
    EXPECT_LE(*out - (start + 5ms),
              interval + std::min<std::chrono::nanoseconds>(interval / 2, 25ms) + 16 * work);
    EXPECT_EQ(encoder.encodes, 1 + 15) << "no more repeats than it takes";
}

INSTANTIATE_TEST_SUITE_P(Rates, HeldFramesAtRate, testing::Values(10u, 60u),
                         [](const auto& info) { return std::to_string(info.param) + "fps"; });

TEST_F(HeldFramesTest, NewFrameEndsTheRepeats) {
    const auto interval = StreamLoop::frame_interval(config_.target_fps);
    const auto start = now_;
    const auto work = 1ms;
    // The second frame arrives while the repeats for the first are under way.
    const auto second = start + 5ms + work + interval + 5 * work;
    capture_.schedule(&now_, {start + 5ms, second});
    auto& encoder = use_delaying_encoder(15);
    encoder.clock = &now_;
    encoder.work = work;
    sleep_on_test_clock_ = true;
    stop_at_ = start + 2s;

    loop().run(running_);

    // Only the repeats under way when it came: it is encoded as soon as the one in hand is done.
    EXPECT_LE(encoder.encodes, 1 + 6 + 1 + 15);
    std::vector<uint8_t> ids = sent_ids();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), 1) << "the second frame came out last";
}

// A screen that changes at the stream's rate, its frames on time or a little early, is no still
// screen: the encoder is fed nothing between them, however many frames it holds.
TEST_F(HeldFramesTest, ScreenChangingAtTheRateGetsNoRepeats) {
    const auto interval = StreamLoop::frame_interval(config_.target_fps);
    const auto start = now_;
    std::deque<StreamLoop::Clock::time_point> painted;
    for (int k = 0; k < 30; ++k) {
        painted.push_back(start + 5ms + k * interval - (k % 2 == 1 ? 1ms : 0ms));
    }
    const auto last = painted.back();
    capture_.schedule(&now_, painted);
    auto& encoder = use_delaying_encoder(15);
    encoder.clock = &now_;
    encoder.work = 1ms;
    sleep_on_test_clock_ = true;
    stop_at_ = last + 2ms;

    loop().run(running_);

    EXPECT_EQ(encoder.encodes, 30) << "repeats between the frames of a changing screen";
}

TEST_F(HeldFramesTest, FirstFramesOfAFreshEncoderComeOutToo) {
    // Fewer frames than the encoder holds: the repeats first fill it, then push the frame out.
    auto& encoder = use_delaying_encoder(4);
    push_frame(7);
    for (int i = 0; i < 10; ++i) {
        iterate_for_an_interval();
    }
    EXPECT_EQ(sent_ids(), std::vector<uint8_t>{7});
    EXPECT_EQ(encoder.encodes, 5);
}

TEST_F(HeldFramesTest, AnEncoderThatNeverLetsGoIsFedABoundedNumberOfTimes) {
    auto& encoder = use_delaying_encoder(1000);
    push_frame(1);
    for (int i = 0; i < 200; ++i) {
        iterate_for_an_interval();
    }
    EXPECT_TRUE(sent_ids().empty());
    EXPECT_EQ(encoder.encodes, 1 + 2 * 60) << "two seconds of repeats at 60 fps";
}

TEST_F(HeldFramesTest, EncoderWithoutHeldFramesIsNotFedAgain) {
    sessions_ = true;
    push_frame(1);
    for (int i = 0; i < 5; ++i) {
        iterate_for_an_interval();
    }
    EXPECT_EQ(first_log_->strides.size(), 1u);
}

TEST_F(HeldFramesTest, ModeSwitchStartsTheNewEncoderWithThePictureOnScreen) {
    const auto drains = use_delaying_encoder(3).drains;
    push_frame(1);
    iterate_for_an_interval();
    viewer_sends({0x10, 1});
    for (int i = 0; i < 5; ++i) {
        iterate_for_an_interval();
    }
    // What the old encoder held comes out of it first; then the picture on screen starts the
    // new one, once, without waiting for the screen to change.
    EXPECT_EQ(*drains, 2) << "one frame, then the end";
    EXPECT_EQ(rebuilt_log_->strides, std::vector<uint32_t>{1920 * 4});
    // The held frame (its id), then the new encoder's frame (the fake's bytes start with 0).
    EXPECT_EQ(sent_ids(), (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(sent_.back()[9], 1) << "a new encoder starts with a key frame";
}

// Frames that arrive while the old encoder lets out what it held go into the new one, and reach
// the viewers after the old one's frames: nothing painted is lost at the switch.
TEST_F(HeldFramesTest, FramesArrivingWhileTheOldEncoderDrainsFollowItsFrames) {
    use_delaying_encoder(3);
    for (uint8_t id = 1; id <= 3; ++id) {
        push_frame(id);
        iterate_for_an_interval();
    }
    ASSERT_TRUE(sent_ids().empty());
    push_frame(4);
    push_frame(5);
    viewer_sends({0x10, 1});
    loop().iterate();
    // The held frames (their ids), then the new encoder's two (the fake's bytes start with 0).
    EXPECT_EQ(sent_ids(), (std::vector<uint8_t>{1, 2, 3, 0, 0}));
    EXPECT_EQ(rebuilt_log_->strides.size(), 2u) << "the new encoder took 4 and 5, no start frame";
}

// Built in the background, the new encoder takes as long as it takes: the old one streams on
// meanwhile, a bitrate request waits, and the switch drops it once done.
TEST_F(StreamLoopTest, BackgroundBuildLetsTheOldEncoderStreamOn) {
    sessions_ = true;
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    auto loop = std::make_unique<StreamLoop>(
        config_, capture_, encoder_, flags_,
        StreamSink{[] { return true; },
                   [this](const std::vector<uint8_t>& m) { sent_.push_back(m); }},
        [this, ready](uint32_t, uint32_t, uint32_t, uint32_t kbps, EncodeMode) {
            ready.wait();
            return std::unique_ptr<IEncoder>(std::make_unique<FakeEncoder>(rebuilt_log_, kbps));
        },
        [this] { return now_; }, [](std::chrono::nanoseconds) {}, EncoderSwitch::on_own_thread());
    viewer_sends({0x10, 1});
    for (int i = 0; i < 3; ++i) {
        capture_.push_frame(1920 * 4);
        loop->iterate();
        now_ += 20ms;
    }
    viewer_sends({0x0E, 0xA0, 0x0F, 0, 0});  // 4000 kbps
    loop->iterate();
    EXPECT_EQ(first_log_->strides.size(), 3u) << "the old encoder streams while the new is built";
    EXPECT_TRUE(first_log_->bitrates.empty()) << "the bitrate request waits for the switch";
    go.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!log_.contains("Encode mode: video @ 10000 kbps")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the switch never completed";
        loop->iterate();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(flags_.bitrate_change_requested.load()) << "a switch drops the pending change";
    loop->iterate();
    EXPECT_TRUE(first_log_->bitrates.empty());
    loop.reset();  // waits for the old encoder's release
    EXPECT_EQ(first_log_->shutdowns, 1);
}

// An encoder that refines a picture: each repeat improves it, and after `settles_after` of
// them it is settled (at once with 0, never with a negative number); a new picture starts over.
// Notes on the test's clock when each encode and repeat began.
class RefiningEncoder : public FakeEncoder {
  public:
    struct Encode {
        StreamLoop::Clock::time_point at;
        bool repeat;
    };

    RefiningEncoder(std::shared_ptr<test::EncoderLog> log, StreamLoop::Clock::time_point& clock,
                    int settles_after)
        : FakeEncoder(std::move(log), 0), clock_(clock), settles_after_(settles_after) {}
    bool encode(const uint8_t* bgra, uint32_t stride, std::vector<uint8_t>& out,
                bool& key) override {
        encodes.push_back({clock_, false});
        repeats_ = 0;
        clock_ += 1ms;
        return FakeEncoder::encode(bgra, stride, out, key);
    }
    bool encode_again(std::vector<uint8_t>& out, bool& key) override {
        encodes.push_back({clock_, true});
        ++repeats_;
        clock_ += 1ms;
        return FakeEncoder::encode_again(out, key);
    }
    bool settled() const override { return settles_after_ >= 0 && repeats_ >= settles_after_; }

    size_t repeats() const {
        return std::count_if(encodes.begin(), encodes.end(), [](auto& e) { return e.repeat; });
    }

    std::vector<Encode> encodes;

  private:
    StreamLoop::Clock::time_point& clock_;
    int settles_after_;
    int repeats_ = 0;
};

class StillScreenTest : public HeldFramesTest {
  protected:
    RefiningEncoder& use_refining_encoder(int settles_after) {
        encoder_ = std::make_unique<RefiningEncoder>(first_log_, now_, settles_after);
        sessions_ = true;
        sleep_on_test_clock_ = true;
        return static_cast<RefiningEncoder&>(*encoder_);
    }
};

struct RefineCase {
    const char* name;
    int settles_after;
    size_t repeats;
};

void PrintTo(const RefineCase& c, std::ostream* os) {
    *os << c.name;
}

class Refining : public StillScreenTest, public testing::WithParamInterface<RefineCase> {};

// A change of a still screen: once the screen counts as still its picture is encoded again,
// once a frame interval, until the encoder has settled on it, and no more than two seconds of
// repeats for one that never does.
TEST_P(Refining, RepeatsOnceAnIntervalUntilTheEncoderSettles) {
    const auto interval = StreamLoop::frame_interval(config_.target_fps);
    const auto start = now_;
    capture_.schedule(&now_, {start + 5ms});
    auto& encoder = use_refining_encoder(GetParam().settles_after);
    stop_at_ = start + 4s;

    loop().run(running_);

    EXPECT_EQ(encoder.repeats(), GetParam().repeats);
    ASSERT_FALSE(encoder.encodes.empty());
    EXPECT_FALSE(encoder.encodes.front().repeat);
    for (size_t i = 1; i < encoder.encodes.size(); ++i) {
        const auto since = encoder.encodes[i].at - encoder.encodes[i - 1].at;
        if (i == 1) {
            EXPECT_GE(encoder.encodes[i].at - (start + 5ms), interval * 3 / 2) << "still first";
        } else {
            EXPECT_GE(since, interval) << "repeat " << i << " came too soon";
        }
        EXPECT_LE(since, interval * 3 / 2 + 2ms) << "repeat " << i << " came late";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Refining,
                         testing::Values(RefineCase{"settles_after_five", 5, 5},
                                         RefineCase{"good_at_once", 0, 0},
                                         RefineCase{"never_settles", -1, 2 * 60}),
                         [](const auto& info) { return std::string(info.param.name); });

// A viewer that leaves while its picture is being refined leaves nothing to do: the loop sleeps
// whole intervals again, as without a session, instead of waking for repeats it cannot send.
TEST_F(StillScreenTest, LoopSleepsItsIntervalsOnceTheViewerLeavesMidRefinement) {
    const auto start = now_;
    capture_.schedule(&now_, {start + 5ms});
    auto& encoder = use_refining_encoder(-1);
    sessions_until_ = start + 100ms;
    stop_at_ = start + 1100ms;
    most_iterations_ = 1000;
    loop().run(running_);
    EXPECT_GT(encoder.repeats(), 0u) << "refining when the viewer left";
    // About one an interval: 66 in 1.1 s, a few more while the repeats were due.
    EXPECT_LE(iterations_, 80) << "the loop woke without anything to do";
    EXPECT_GE(now_, stop_at_);
}

// A painter slower than the stream leaves gaps between its frames that are no still screen:
// once its rhythm is known, nothing is encoded between its frames, at any of its rates, neither
// to refine a picture nor to push out what an encoder holds back. Once it stops, its last frame
// is refined, or pushed out.
struct PainterCase {
    int hz;
    size_t held;  // frames the encoder holds back; 0: one that refines instead
};

void PrintTo(const PainterCase& c, std::ostream* os) {
    *os << c.hz << " Hz, " << c.held << " held";
}

class SlowPainter : public StillScreenTest, public testing::WithParamInterface<PainterCase> {};

TEST_P(SlowPainter, GetsNoRepeatsBetweenItsFrames) {
    const auto start = now_;
    const auto gap = std::chrono::nanoseconds(1'000'000'000 / GetParam().hz);
    std::deque<StreamLoop::Clock::time_point> painted;
    for (int k = 0; k < 2 * GetParam().hz; ++k) {
        painted.push_back(start + 5ms + k * gap);
    }
    const auto second = painted[1];
    const auto last = painted.back();
    const size_t frames = painted.size();
    capture_.schedule(&now_, painted);
    std::vector<StreamLoop::Clock::time_point> repeats;
    RefiningEncoder* refining = nullptr;
    DelayingEncoder* delaying = nullptr;
    if (GetParam().held == 0) {
        refining = &use_refining_encoder(3);
    } else {
        delaying = &use_delaying_encoder(GetParam().held);
        delaying->clock = &now_;
        delaying->work = 1ms;
        sleep_on_test_clock_ = true;
    }
    stop_at_ = last + 1s;

    loop().run(running_);

    if (refining != nullptr) {
        for (const auto& e : refining->encodes) {
            if (e.repeat) {
                repeats.push_back(e.at);
            }
        }
    } else {
        repeats = delaying->repeat_times;
    }
    const auto between = std::count_if(repeats.begin(), repeats.end(),
                                       [&](auto at) { return at > second && at < last; });
    const auto after =
        std::count_if(repeats.begin(), repeats.end(), [&](auto at) { return at > last; });
    EXPECT_EQ(between, 0) << "repeats between the frames of a painter at " << GetParam().hz
                          << " Hz";
    EXPECT_EQ(after, GetParam().held == 0 ? 3 : static_cast<long>(GetParam().held));
    if (refining != nullptr) {
        EXPECT_EQ(refining->encodes.size() - refining->repeats(), frames);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, SlowPainter,
                         testing::Values(PainterCase{10, 0}, PainterCase{20, 0}, PainterCase{30, 0},
                                         PainterCase{45, 0}, PainterCase{60, 0},
                                         PainterCase{10, 15}, PainterCase{30, 15},
                                         PainterCase{45, 15}, PainterCase{60, 15}),
                         [](const auto& info) {
                             return std::to_string(info.param.hz) + "hz_" +
                                    (info.param.held == 0 ? "refining" : "holding");
                         });

TEST(StreamLoopOddCapture, HeaderGivesTheEncodedSize) {
    Config config;
    test::FakeCapture capture(1023, 767);
    RequestFlags flags(config.bitrate_kbps);
    auto log = std::make_shared<test::EncoderLog>();
    std::unique_ptr<IEncoder> encoder = std::make_unique<FakeEncoder>(log, config.bitrate_kbps);
    std::vector<std::vector<uint8_t>> sent;
    StreamLoop loop(
        config, capture, encoder, flags,
        StreamSink{[] { return true; }, [&](const std::vector<uint8_t>& m) { sent.push_back(m); }},
        [](uint32_t, uint32_t, uint32_t, uint32_t, EncodeMode) { return nullptr; });
    capture.push_frame(1023 * 4);
    loop.iterate();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][10] | sent[0][11] << 8, 1022);
    EXPECT_EQ(sent[0][12] | sent[0][13] << 8, 766);
}

// run's pacing on an injected clock, with a new frame always waiting, each counted as arrived
// when taken: the work of an iteration (a rebuild included) counts against the frame interval,
// and the rest of it is slept. One frame may come an interval early on the grid, never sooner
// than half an interval (10 ms here) after the encode before: the second encode comes that much
// closer to the first, and the grid then keeps its pace. An iteration that comes before the grid
// allows an encode (a rebuild before it) leaves the frame for the next.
struct PacingCase {
    const char* name;
    std::vector<std::chrono::milliseconds> encode_work;  // per iteration, when it encodes
    std::chrono::milliseconds rebuild_work;  // > 0: a mode switch before the first iteration
    bool session;
    std::vector<std::chrono::milliseconds> sleeps;
    size_t encodes;
};

void PrintTo(const PacingCase& c, std::ostream* os) {
    *os << c.name;
}

class StreamLoopPacing : public testing::TestWithParam<PacingCase> {};

// An encoder whose every frame takes the given time on the test's clock.
class TimedEncoder : public FakeEncoder {
  public:
    TimedEncoder(std::shared_ptr<test::EncoderLog> log, std::function<void()> work)
        : FakeEncoder(std::move(log), 0), work_(std::move(work)) {}
    bool encode(const uint8_t* bgra, uint32_t stride, std::vector<uint8_t>& out,
                bool& key) override {
        work_();
        return FakeEncoder::encode(bgra, stride, out, key);
    }

  private:
    std::function<void()> work_;
};

TEST_P(StreamLoopPacing, SleepsTheRestOfEachInterval) {
    const auto& c = GetParam();
    Config config;
    config.target_fps = 50;  // 20 ms
    test::FakeCapture capture(64, 32);
    RequestFlags flags(config.bitrate_kbps);
    auto log = std::make_shared<test::EncoderLog>();
    StreamLoop::Clock::time_point now(100s);
    size_t iteration = 0;
    std::atomic<bool> running{true};
    auto work = [&] { now += c.encode_work.at(iteration - 1); };
    std::unique_ptr<IEncoder> encoder = std::make_unique<TimedEncoder>(log, work);
    std::vector<std::chrono::nanoseconds> sleeps;

    StreamLoop loop(
        config, capture, encoder, flags,
        StreamSink{[&] {
                       if (++iteration == c.encode_work.size()) {
                           running = false;
                       }
                       return c.session;
                   },
                   [](const std::vector<uint8_t>&) {}},
        [&](uint32_t, uint32_t, uint32_t, uint32_t, EncodeMode) -> std::unique_ptr<IEncoder> {
            now += c.rebuild_work;
            return std::make_unique<TimedEncoder>(log, work);
        },
        [&] { return now; },
        [&](std::chrono::nanoseconds d) {
            sleeps.push_back(d);
            now += d;
        });
    for (size_t i = 0; i < c.encode_work.size(); ++i) {
        capture.push_frame(64 * 4);
    }
    capture.taken_clock = &now;
    if (c.rebuild_work.count() > 0) {
        flags.requested_mode = 1;
        flags.mode_switch_requested = true;
    }
    loop.run(running);

    EXPECT_EQ(iteration, c.encode_work.size());
    EXPECT_EQ(log->strides.size(), c.encodes);
    std::vector<std::chrono::nanoseconds> expected(c.sleeps.begin(), c.sleeps.end());
    EXPECT_EQ(sleeps, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamLoopPacing,
    testing::Values(
        PacingCase{"shorter_than_the_interval", {5ms, 5ms, 12ms}, 0ms, true, {5ms, 5ms, 8ms}, 3},
        PacingCase{"as_long_as_the_interval", {20ms, 20ms}, 0ms, true, {}, 2},
        // The second frame, taken 30 ms into the run, is 10 ms late for the grid, which half an
        // interval late does not move: the third follows it 10 ms later. The fourth, 25 ms late,
        // moves the grid.
        PacingCase{
            "longer_is_made_up_by_half_an_interval", {30ms, 5ms, 45ms, 19ms}, 0ms, true, {5ms}, 4},
        // The encode comes 12 ms into the first interval; the second iteration, 8 ms later,
        // leaves the frame for a third, half an interval after that encode.
        PacingCase{"rebuild_counts_against_it", {5ms, 0ms, 5ms}, 12ms, true, {3ms, 2ms, 5ms}, 2},
        PacingCase{"rebuild_longer_than_it", {5ms, 0ms, 5ms}, 25ms, true, {5ms, 5ms}, 2},
        PacingCase{"no_session_sleeps_it_whole", {0ms, 0ms}, 0ms, false, {20ms, 20ms}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// An encoder that notes when each frame's encode began and which frame it was, and takes
// `work` on the test's clock.
class ClockedEncoder : public FakeEncoder {
  public:
    struct Encode {
        StreamLoop::Clock::time_point at;
        uint32_t frame;
    };

    ClockedEncoder(std::shared_ptr<test::EncoderLog> log, StreamLoop::Clock::time_point& clock,
                   std::chrono::microseconds work)
        : FakeEncoder(std::move(log), 0), clock_(clock), work_(work) {}
    bool encode(const uint8_t* bgra, uint32_t stride, std::vector<uint8_t>& out,
                bool& key) override {
        Encode e{clock_, 0};
        std::memcpy(&e.frame, bgra, sizeof e.frame);
        encodes.push_back(e);
        clock_ += e.frame == slow_frame ? slow_work : work_;
        return FakeEncoder::encode(bgra, stride, out, key);
    }

    std::vector<Encode> encodes;
    uint32_t slow_frame = UINT32_MAX;
    std::chrono::microseconds slow_work{0};

  private:
    StreamLoop::Clock::time_point& clock_;
    std::chrono::microseconds work_;
};

// Frames arriving at a steady rate, a phase away from the loop's start, for 2.5 s of the test's
// clock at 60 frames a second (an interval of 16666 us). Faster than the rate, the second frame
// is taken an interval early, and from then on the grid's pace holds.
struct ArrivalCase {
    const char* name;
    std::chrono::microseconds period;  // 0: no frame at all
    uint32_t every_nth;  // of the frames that arrive after the first three, every nth is encoded
    std::chrono::microseconds longest_wait;  // from a frame's arrival to its encode
    std::chrono::microseconds jitter{0};     // how much later every odd frame arrives
    std::chrono::microseconds late{0};       // how much later frame 10 arrives
};

void PrintTo(const ArrivalCase& c, std::ostream* os) {
    *os << c.name;
}

class FrameArrival : public StreamLoopTest, public testing::WithParamInterface<ArrivalCase> {};

TEST_P(FrameArrival, EncodesAFrameWhenItArrivesAndNeverFasterThanTheRate) {
    const auto& c = GetParam();
    const auto start = now_;
    const auto interval = StreamLoop::frame_interval(config_.target_fps);
    const auto horizon = 2500ms;
    std::deque<StreamLoop::Clock::time_point> arrivals;
    // The last frame comes well before the end, so that the loop's last iterations find none.
    auto arrival = [&](uint32_t frame) {
        return start + 5ms + c.period * frame + (frame % 2 == 1 ? c.jitter : 0us) +
               (frame == 10 ? c.late : 0us);
    };
    for (uint32_t frame = 0; c.period.count() > 0 && arrival(frame) < start + horizon - 100ms;
         ++frame) {
        arrivals.push_back(arrival(frame));
    }
    const size_t scheduled = arrivals.size();
    capture_.schedule(&now_, std::move(arrivals));
    encoder_ = std::make_unique<ClockedEncoder>(first_log_, now_, 4ms);
    auto& encoder = static_cast<ClockedEncoder&>(*encoder_);
    sessions_ = true;
    sleep_on_test_clock_ = true;
    stop_at_ = start + horizon;

    loop().run(running_);

    // The first three, then every nth frame, and the last one, which a screen that then stays
    // still must not keep.
    std::vector<uint32_t> expected;
    for (uint32_t frame = 0; frame < scheduled; frame += frame < 2 ? 1 : c.every_nth) {
        expected.push_back(frame);
    }
    if (scheduled > 0 && expected.back() != scheduled - 1) {
        expected.push_back(static_cast<uint32_t>(scheduled - 1));
    }
    const auto& encodes = encoder.encodes;
    std::vector<uint32_t> encoded;
    std::chrono::nanoseconds longest_wait{0};
    // How much sooner than n intervals after any encode the nth encode after it came at worst.
    std::chrono::nanoseconds too_soon{0};
    for (size_t i = 0; i < encodes.size(); ++i) {
        encoded.push_back(encodes[i].frame);
        longest_wait = std::max(longest_wait, encodes[i].at - arrival(encodes[i].frame));
        for (size_t j = i + 1; j < encodes.size(); ++j) {
            const std::chrono::nanoseconds due = interval * static_cast<int64_t>(j - i);
            too_soon = std::max(too_soon, due - (encodes[j].at - encodes[i].at));
        }
    }
    EXPECT_EQ(encoded, expected);
    EXPECT_LE(longest_wait, c.longest_wait) << "from a frame's arrival to its encode";
    // One frame may be taken an interval before its place on the grid, none more.
    EXPECT_LE(too_soon, interval) << "at most target_fps frames a second";
    EXPECT_EQ(capture_.recycled, static_cast<int>(encodes.size())) << "every frame given back";
    // Requests, statistics and the stop flag are looked at once an interval, frames or not.
    EXPECT_GE(iterations_, horizon / interval);
    auto statistics =
        std::count_if(sent_.begin(), sent_.end(), [](const auto& m) { return m[0] == 0x0F; });
    EXPECT_EQ(statistics, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, FrameArrival,
    testing::Values(
        // Twice the rate: every other frame, each waiting out the rest of the interval.
        ArrivalCase{"twice_the_rate", 8333us, 2, 8333us},
        // The capture's own 1/60 s: each frame at once, none lost.
        ArrivalCase{"the_rate", 16667us, 1, 0us},
        // A capture whose frames come 3 ms late now and then: no frame waits for the grid.
        ArrivalCase{"the_rate_with_jitter", 16667us, 1, 0us, 3ms},
        // One frame 10 ms late, the next on time: that one waits only for the half interval
        // after the late one, and the grid stays where it was.
        ArrivalCase{"the_rate_one_frame_late", 16667us, 1, 1667us, 0us, 10ms},
        ArrivalCase{"half_the_rate", 33333us, 1, 0us}, ArrivalCase{"still_screen", 0us, 1, 0us}),
    [](const auto& info) { return std::string(info.param.name); });

// From the painter to the encoder on the test's clock: a painter's frames go through the screen
// stream's pacing (1/60 s, as the capture configures it) and a hop to the mailbox, which takes
// 0 to 1.5 ms, into the loop. The stream's first picture shows the screen at its start; the
// painter's first frame comes a phase after it. At the rate or below, whatever the phase, every
// painted frame reaches the encoder, only the first may wait (for half an interval after the
// first picture) and the others wait for nothing but the hop; never more frames than painted
// and at most target_fps a second.
struct PaintCase {
    const char* name;
    uint32_t target_fps;
    std::chrono::nanoseconds period;  // of the painter
    std::chrono::nanoseconds phase;   // of its first frame after the stream's first picture
    std::chrono::nanoseconds jitter;  // each frame up to this much early or late
    bool every_frame;                 // false: faster than the rate, frames are merged
};

void PrintTo(const PaintCase& c, std::ostream* os) {
    *os << c.name;
}

class PaintedFrames : public StreamLoopTest, public testing::WithParamInterface<PaintCase> {};

// Pseudo-random, the same in every run: a value in [-range, range].
std::chrono::nanoseconds spread(uint64_t& state, std::chrono::nanoseconds range) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const int64_t unit = static_cast<int64_t>(state >> 33) % 2001 - 1000;  // -1000..1000
    return range * unit / 1000;
}

TEST_P(PaintedFrames, EveryPaintedFrameReachesTheEncoderAtOnce) {
    using Time = StreamLoop::Clock::time_point;
    const auto& c = GetParam();
    config_.target_fps = c.target_fps;
    const auto interval = StreamLoop::frame_interval(c.target_fps);
    const std::chrono::nanoseconds stream_interval{1'000'000'000 / 60};
    const auto hop_most = 1500us;
    const auto start = now_ + 5ms;
    const auto horizon = 2s;
    uint64_t random = 7;

    std::vector<Time> painted;
    for (int i = 0;; ++i) {
        const Time at = start + c.phase + c.period * i + spread(random, c.jitter);
        if (at > start + horizon - 200ms) {
            break;
        }
        painted.push_back(at);
    }
    // The screen stream: a change goes out when the pacing allows, showing the newest frame
    // painted by then.
    os::sck::FramePacer pacer(stream_interval);
    std::vector<int> shows;  // per frame delivered: the newest painted frame in it, -1 for none
    std::deque<Time> arrivals;
    auto deliver = [&](Time at, int newest) {
        pacer.delivered(at);
        shows.push_back(newest);
        arrivals.push_back(at + std::chrono::abs(spread(random, hop_most)));
    };
    deliver(start, -1);
    for (size_t i = 0; i < painted.size(); ++i) {
        const Time out = std::max(painted[i], pacer.earliest());
        if (i + 1 < painted.size() && painted[i + 1] <= out) {
            continue;  // painted again before this one went out: the next frame shows both
        }
        deliver(out, static_cast<int>(i));
    }
    ASSERT_TRUE(std::is_sorted(arrivals.begin(), arrivals.end()));

    capture_.schedule(&now_, std::move(arrivals));
    encoder_ = std::make_unique<ClockedEncoder>(first_log_, now_, 4ms);
    auto& encoder = static_cast<ClockedEncoder&>(*encoder_);
    sessions_ = true;
    sleep_on_test_clock_ = true;
    stop_at_ = start + horizon;

    loop().run(running_);

    std::vector<int> reached;  // painted frames shown by an encoded frame, each once
    std::vector<std::chrono::nanoseconds> waits;
    std::chrono::nanoseconds too_soon{0};
    const auto& encodes = encoder.encodes;
    for (size_t i = 0; i < encodes.size(); ++i) {
        ASSERT_LT(encodes[i].frame, shows.size());
        const int newest = shows[encodes[i].frame];
        if (newest < 0) {
            continue;
        }
        if (reached.empty() || reached.back() != newest) {
            reached.push_back(newest);
            waits.push_back(encodes[i].at - painted[static_cast<size_t>(newest)]);
        }
        for (size_t j = i + 1; j < encodes.size(); ++j) {
            const std::chrono::nanoseconds due = interval * static_cast<int64_t>(j - i);
            too_soon = std::max(too_soon, due - (encodes[j].at - encodes[i].at));
        }
    }
    EXPECT_LE(encodes.size(), painted.size() + 1) << "never more frames than painted";
    EXPECT_LE(too_soon, interval) << "at most target_fps frames a second";
    ASSERT_FALSE(reached.empty());
    EXPECT_EQ(reached.back(), static_cast<int>(painted.size()) - 1) << "the last frame painted";
    if (c.every_frame) {
        EXPECT_EQ(reached.size(), painted.size()) << "every painted frame";
    }
    EXPECT_LE(*std::max_element(waits.begin(), waits.end()), interval + hop_most)
        << "from a painted frame to its encode";
    if (c.every_frame) {
        const auto later = std::max_element(waits.begin() + 1, waits.end());
        EXPECT_LE(*later, hop_most) << "from a painted frame after the first to its encode";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Painters, PaintedFrames,
    testing::Values(
        PaintCase{"the_rate", 60, 16'666'667ns, 7ms, 0ns, true},
        PaintCase{"half_the_rate", 60, 33'333'333ns, 7ms, 0ns, true},
        PaintCase{"the_rate_with_jitter", 60, 16'666'667ns, 7ms, 2ms, true},
        // Just before and just after the place where a grid of the stream's own, counted from
        // its first picture, would take the next frame.
        PaintCase{"the_rate_just_before_the_tick", 60, 16'666'667ns, 16'600us, 0ns, true},
        PaintCase{"the_rate_just_after_the_tick", 60, 16'666'667ns, 16'733us, 0ns, true},
        PaintCase{"the_rate_with_jitter_about_the_tick", 60, 16'666'667ns, 16'667us, 2ms, true},
        PaintCase{"the_rate_just_after_the_first_picture", 60, 16'666'667ns, 100us, 0ns, true},
        PaintCase{"thirty_at_thirty_with_jitter", 30, 33'333'333ns, 3ms, 3ms, true},
        PaintCase{"sixty_at_thirty", 30, 16'666'667ns, 7ms, 0ns, false},
        PaintCase{"twice_the_rate", 60, 8'333'333ns, 1ms, 0ns, false}),
    [](const auto& info) { return std::string(info.param.name); });

// One encode that takes almost two intervals: the frames it held up follow sooner than an
// interval (never sooner than half of one), and from the third frame after it each frame is
// encoded as it arrives again, none lost.
TEST_F(StreamLoopTest, ASlowEncodeDelaysOnlyTheNextFrames) {
    const auto start = now_;
    const auto interval = StreamLoop::frame_interval(config_.target_fps);
    const auto period = 16667us;
    std::deque<StreamLoop::Clock::time_point> arrivals;
    for (int i = 0; i < 30; ++i) {
        arrivals.push_back(start + 5ms + period * i);
    }
    capture_.schedule(&now_, std::move(arrivals));
    encoder_ = std::make_unique<ClockedEncoder>(first_log_, now_, 4ms);
    auto& encoder = static_cast<ClockedEncoder&>(*encoder_);
    encoder.slow_frame = 10;
    encoder.slow_work = 30ms;
    sessions_ = true;
    sleep_on_test_clock_ = true;
    stop_at_ = start + 600ms;

    loop().run(running_);

    ASSERT_EQ(encoder.encodes.size(), 30u);
    for (uint32_t i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        const auto& e = encoder.encodes[i];
        EXPECT_EQ(e.frame, i);
        const auto waited = e.at - (start + 5ms + period * i);
        if (i == 11 || i == 12) {
            EXPECT_GT(waited, 0ms);
        } else {
            EXPECT_EQ(waited, 0ms);
        }
        if (i > 0) {
            EXPECT_GE(e.at - encoder.encodes[i - 1].at, interval / 2);
        }
    }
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
