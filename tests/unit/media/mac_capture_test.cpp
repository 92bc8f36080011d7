/*
 * Tests MacCapture against an Xvfb display. It checks size, stride and pixels for a known fill,
 * silence while the screen is still, wake-ups on a change, pausing by counting threads named
 * sck.capture, display choice by index, and failure without a display. It then drives
 * MacCapture::Impl directly: push keeps only the newest frame, take hands it over and empties the
 * mailbox, wait_until wakes on a push, and spent data vectors go into a bounded spare pool that
 * VTLCaptureOutput copies new frames into. A table finally checks which samples the callback
 * stores.
 */
#include "media/mac_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "os/media/pixel_buffer.h"
#include "os/media/sample_buffer.h"
#include "os/sck/frame_info.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/x_screen.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 0xRRGGBB of the pixel at (x, y).
uint32_t rgb_at(const CapturedFrame& frame, uint32_t x, uint32_t y) {
    // Pixels are 4 bytes stored blue, green, red, so bytes cc 66 33 give 0x3366cc; rows are
    // stepped by stride so padded rows work.
    const uint8_t* p = frame.data.data() + size_t(y) * frame.stride + size_t(x) * 4;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Pixels of `rgb` everywhere but in the square of side 2 × `reach` around (cx, cy).
bool all_but_around(const CapturedFrame& frame, uint32_t rgb, int cx, int cy, int reach) {
    for (uint32_t y = 0; y < frame.height; ++y) {
        for (uint32_t x = 0; x < frame.width; ++x) {
            // Both bounds are strict: a reach of 32 around x 1800 spares x 1769 to 1831, and a
            // reach of 0 spares nothing, so every pixel is checked.
            bool near = std::abs(int(x) - cx) < reach && std::abs(int(y) - cy) < reach;
            if (!near && rgb_at(frame, x, y) != rgb) {
                return false;
            }
        }
    }
    return true;
}

// Polls as the stream loop does until a frame that `accept` takes arrives.
std::optional<CapturedFrame> poll_frame(
    ICapture& capture, const std::function<bool(const CapturedFrame&)>& accept =
                           [](const CapturedFrame&) { return true; }) {
    auto deadline = Clock::now() + 10s;  // far beyond two frame intervals: only a hang fails
    while (Clock::now() < deadline) {
        // The accept test lets a caller skip frames that were taken before the change it is
        // waiting for.
        if (auto frame = capture.capture_frame(); frame && accept(*frame)) {
            return frame;
        }
        std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
}

// The threads of this process that capture the screen.
size_t capture_threads() {
    size_t count = 0;
    // Each entry under /proc/self/task is one thread of this process, and its comm file holds the
    // thread's name.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // The bool adds as 0 or 1.
        count += std::getline(comm, name) && name == "sck.capture";
    }
    return count;
}

// Waits up to 5 s for `count` capture threads; true when there were that many in time.
bool capture_threads_become(size_t count) {
    const auto deadline = Clock::now() + 5s;
    // The final count after the loop decides, so a count reached at the deadline still passes.
    while (capture_threads() != count && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    return capture_threads() == count;
}

// Members are built in order and destroyed in reverse, so capture_ goes first, while the X server
// it reads from still exists.
class MacCaptureTest : public ::testing::Test {
  protected:
    test::Xvfb server_;
    test::ScopedEnv display_{"DISPLAY", server_.display()};
    test::XScreen screen_{server_.display()};
    test::LogCapture log_;
    MacCapture capture_;
};

TEST_F(MacCaptureTest, FrameOfAKnownColourHasTheDisplaysSizeStrideAndPixels) {
    screen_.fill(0x3366cc);
    // The pointer is kept away from the checked area, so only the square around it may differ from
    // the fill.
    screen_.move_pointer(1800, 900);
    ASSERT_TRUE(capture_.initialize(0));
    EXPECT_TRUE(log_.contains("ScreenCaptureKit capture started: display 0 1920x1080"));
    EXPECT_EQ(capture_.width(), 1920u);
    EXPECT_EQ(capture_.height(), 1080u);

    auto frame = poll_frame(capture_);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->width, 1920u);
    EXPECT_EQ(frame->height, 1080u);
    EXPECT_EQ(frame->stride, 1920u * 4);
    EXPECT_EQ(frame->data.size(), size_t(frame->stride) * frame->height);
    EXPECT_TRUE(all_but_around(*frame, 0x3366cc, 1800, 900, 32));
    // With a reach of 0 every pixel must match, so failing here proves the pointer was drawn into
    // the frame.
    EXPECT_FALSE(all_but_around(*frame, 0x3366cc, 1800, 900, 0)) << "the pointer is drawn in";
}

TEST_F(MacCaptureTest, StillScreenGivesNothingAfterTheFirstFrame) {
    screen_.fill(0x101010);
    ASSERT_TRUE(capture_.initialize(0));
    ASSERT_TRUE(poll_frame(capture_).has_value());
    // Idle samples keep arriving meanwhile; none of them ends a wait for a frame.
    EXPECT_FALSE(capture_.wait_for_frame(Clock::now() + 300ms));
    EXPECT_FALSE(capture_.capture_frame().has_value());
}

TEST_F(MacCaptureTest, ChangeOfTheContentArrives) {
    screen_.fill(0x000000);
    screen_.move_pointer(0, 0);
    ASSERT_TRUE(capture_.initialize(0));
    ASSERT_TRUE(poll_frame(capture_).has_value());
    // Uses the steady clock in microseconds, the same scale the test compares capture_time_us
    // against.
    auto now_us = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    const int64_t painted_us = now_us();
    // The rectangle covers x 500 to 699 and y 400 to 499, so (600, 450) lies inside it and (400,
    // 450) outside.
    screen_.fill(test::Rect{500, 400, 200, 100}, 0xffcc00);
    const auto waited = Clock::now();
    // The deadline is 10 s, but the next check requires a wake-up in under 5 s, so only the change
    // can have ended the wait.
    EXPECT_TRUE(capture_.wait_for_frame(waited + 10s));
    EXPECT_LT(Clock::now() - waited, 5s) << "woken by the change, not by the deadline";
    auto changed = poll_frame(
        capture_, [](const CapturedFrame& f) { return rgb_at(f, 600, 450) == 0xffcc00; });
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(rgb_at(*changed, 400, 450), 0x000000u);
    // Stamped when it arrived: after the change was made, before it was taken.
    EXPECT_GE(changed->capture_time_us, painted_us);
    EXPECT_LE(changed->capture_time_us, now_us());
}

// Before initialize there is no frame, the wait times out and the width is 0.
TEST_F(MacCaptureTest, NothingBeforeInitializeOrAfterShutdownAndTheSizeStays) {
    EXPECT_FALSE(capture_.capture_frame().has_value());
    EXPECT_FALSE(capture_.wait_for_frame(Clock::now() + 20ms));
    EXPECT_EQ(capture_.width(), 0u);
    capture_.shutdown();  // no state yet: nothing to do

    ASSERT_TRUE(capture_.initialize(0));
    ASSERT_TRUE(poll_frame(capture_).has_value());
    // This change may leave a frame in the mailbox; shutdown must drop it.
    screen_.fill(0x445566);  // a frame that will never be taken
    capture_.shutdown();
    EXPECT_FALSE(capture_.capture_frame().has_value());
    capture_.shutdown();
    // The size of the last display stays readable after shutdown.
    EXPECT_EQ(capture_.width(), 1920u);
    EXPECT_EQ(capture_.height(), 1080u);

    // The cursor stays at its empty defaults, and clearing its dirty flag does nothing.
    EXPECT_FALSE(capture_.has_new_cursor());
    capture_.clear_cursor_dirty();
    const CursorInfo& cursor = capture_.cursor_info();
    EXPECT_FALSE(cursor.visible);
    EXPECT_FALSE(cursor.has_shape);
    EXPECT_EQ(cursor.x, 0);
    EXPECT_EQ(cursor.width, 0u);
    EXPECT_TRUE(cursor.pixels.empty());
}

TEST_F(MacCaptureTest, ServerKilledWhileCapturingStopsTheStream) {
    ASSERT_TRUE(capture_.initialize(0));
    ASSERT_TRUE(poll_frame(capture_).has_value());
    screen_.fill(0x00ff00);
    server_.kill();
    auto deadline = Clock::now() + 10s;
    while (!log_.contains("ScreenCaptureKit stream stopped: ") && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    int stopped = log_.index_of("ScreenCaptureKit stream stopped: ");
    ASSERT_GE(stopped, 0);
    // The lost X server is reported at error level, unlike the warning the audio capture logs.
    EXPECT_EQ(log_.entries()[stopped].level, spdlog::level::err);

    int frames = 0;
    // A frame stored before the stream ended may still be taken once, but no more than that.
    for (int i = 0; i < 3; ++i) {
        frames += capture_.capture_frame().has_value();
    }
    EXPECT_LE(frames, 1) << "at most the one frame not yet taken";

    auto begin = Clock::now();
    capture_.shutdown();
    // Shutdown's own wait is bounded at 5 s; 2 s more allows for scheduling.
    EXPECT_LT(Clock::now() - begin, 5s + 2s) << "shutdown waits at most its 5 s";
    EXPECT_FALSE(capture_.capture_frame().has_value());
}

// While nobody would see the frames, the capture does no work; once resumed, the screen as it
// is then comes at once, also when it is still and changed only while the capture was paused.
TEST_F(MacCaptureTest, PausedCaptureDoesNoWorkAndResumedOneShowsTheScreenAtOnce) {
    screen_.fill(0x000000);
    screen_.move_pointer(0, 0);
    ASSERT_TRUE(capture_.initialize(0));
    ASSERT_TRUE(poll_frame(capture_).has_value());
    // One capture thread runs while capturing; pausing must end it, and resuming must start one
    // again.
    ASSERT_EQ(capture_threads(), 1u);

    capture_.pause();
    capture_.pause();  // paused already: nothing to do
    EXPECT_TRUE(capture_threads_become(0)) << "the capture goes on while paused";
    screen_.fill(0x2040ff);
    // The fill happens while paused, so a frame arriving here would mean the capture kept running.
    EXPECT_FALSE(capture_.wait_for_frame(Clock::now() + 300ms)) << "a frame while paused";

    capture_.resume();
    capture_.resume();  // running already
    EXPECT_TRUE(capture_threads_become(1));
    auto shown = poll_frame(capture_);
    ASSERT_TRUE(shown.has_value()) << "no frame of the still screen after the resume";
    // The screen stayed still after the resume, yet its current content, set during the pause,
    // must arrive.
    EXPECT_EQ(rgb_at(*shown, 960, 540), 0x2040ffu);
    screen_.fill(0xffcc00);
    auto changed = poll_frame(
        capture_, [](const CapturedFrame& f) { return rgb_at(f, 960, 540) == 0xffcc00; });
    EXPECT_TRUE(changed.has_value()) << "changes after the resume do not arrive";
    EXPECT_FALSE(log_.contains("ScreenCaptureKit startCapture failed"));

    // Pausing first means shutdown finds the stream already stopped and must not wait for it.
    capture_.pause();
    const auto begin = Clock::now();
    capture_.shutdown();
    EXPECT_LT(Clock::now() - begin, 1s) << "shutdown waited for a stream that was stopped";
    EXPECT_TRUE(capture_threads_become(0));
    capture_.resume();  // no state any more: nothing to do
    EXPECT_FALSE(capture_.capture_frame().has_value());
}

// Two monitors on one screen: the one at the origin is the first display.
class TwoDisplayCaptureTest : public MacCaptureTest {
  protected:
    // The left monitor is the primary one at the origin, 960x1080; the right one is 960x540 at
    // (960, 100). Left is filled blue and right red, so a centre pixel tells which display was
    // captured.
    void SetUp() override {
        screen_.add_monitor("left", {0, 0, 960, 1080}, true);
        screen_.add_monitor("right", {960, 100, 960, 540});
        screen_.fill({0, 0, 960, 1080}, 0x0000ff);
        screen_.fill({960, 0, 960, 1080}, 0xff0000);
        screen_.move_pointer(0, 0);
    }
};

TEST_F(TwoDisplayCaptureTest, IndexChoosesTheDisplayAndOneBeyondTakesTheFirst) {
    struct Case {
        uint32_t index;
        const char* started;
        uint32_t width;
        uint32_t height;
        uint32_t colour;
    };
    // Index 1 is the right display. Indexes 2 and 7 are past the last one and fall back to display
    // 0.
    const Case cases[] = {
        {1, "ScreenCaptureKit capture started: display 1 960x540", 960, 540, 0xff0000},
        {2, "ScreenCaptureKit capture started: display 0 960x1080", 960, 1080, 0x0000ff},
        {7, "ScreenCaptureKit capture started: display 0 960x1080", 960, 1080, 0x0000ff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        // Cleared each round, so every switch must log exactly one start of its own.
        log_.clear();
        ASSERT_TRUE(capture_.switch_monitor(c.index));
        EXPECT_EQ(log_.count("ScreenCaptureKit capture started: "), 1u);
        EXPECT_TRUE(log_.contains(c.started));
        EXPECT_EQ(capture_.width(), c.width);
        EXPECT_EQ(capture_.height(), c.height);
        auto frame = poll_frame(capture_);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->width, c.width);
        EXPECT_EQ(frame->height, c.height);
        // For index 1 the centre is (480, 270) of the right display, which lies in its red area.
        EXPECT_EQ(rgb_at(*frame, c.width / 2, c.height / 2), c.colour);
    }
}

TEST(MacCaptureWithoutDisplay, InitializeFailsAndSaysWhy) {
    // With DISPLAY unset no display is reachable, so the permission request, the denial and the
    // error about missing displays are all logged.
    test::ScopedEnv display("DISPLAY", std::nullopt);
    test::LogCapture log;
    MacCapture capture;
    EXPECT_FALSE(capture.initialize(0));
    EXPECT_TRUE(log.contains("Screen Recording permission not granted; requesting..."));
    EXPECT_TRUE(log.contains(
        "Screen Recording permission denied. Grant it in System Settings > Privacy & Security > "
        "Screen Recording."));
    int failed = log.index_of("ScreenCaptureKit: no displays available (");
    ASSERT_GE(failed, 0);
    EXPECT_EQ(log.entries()[failed].level, spdlog::level::err);
    EXPECT_FALSE(log.contains("ScreenCaptureKit capture started"));
    EXPECT_FALSE(capture.capture_frame().has_value());
    // Shutdown after a failed initialize must cope with state that was only partly built.
    capture.shutdown();  // frees the part-built state
}

// A 1x1 frame whose four bytes all equal fill, so data[0] tells the frames apart.
CapturedFrame frame_of(uint8_t fill) {
    CapturedFrame frame;
    frame.width = 1;
    frame.height = 1;
    frame.stride = 4;
    frame.data.assign(4, fill);
    return frame;
}

TEST(CaptureMailbox, KeepsOnlyTheNewestFrameAndHandsItOver) {
    MacCapture::Impl impl;
    EXPECT_FALSE(impl.take().has_value()) << "nothing before the first frame";
    impl.push(frame_of(1));
    CapturedFrame second = frame_of(2);
    const uint8_t* bytes = second.data.data();
    impl.push(std::move(second));
    auto taken = impl.take();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->data[0], 2);
    // Same data pointer: the frame was moved out of the mailbox, not copied.
    EXPECT_EQ(taken->data.data(), bytes) << "handed over, not copied";
    EXPECT_FALSE(impl.take().has_value());
    EXPECT_FALSE(impl.latest.has_value()) << "the mailbox keeps no copy";
    impl.push(frame_of(3));
    EXPECT_EQ(impl.take()->data[0], 3);
}

TEST(CaptureMailbox, WaitEndsWhenAFrameArrivesOrAtTheDeadline) {
    MacCapture::Impl impl;
    auto start = Clock::now();
    // With nothing pushed, the wait returns false only once its 30 ms deadline has passed.
    EXPECT_FALSE(impl.wait_until(start + 30ms));
    EXPECT_GE(Clock::now() - start, 30ms);

    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);
        impl.push(frame_of(1));
    });
    start = Clock::now();
    EXPECT_TRUE(impl.wait_until(start + 10s));
    EXPECT_LT(Clock::now() - start, 5s) << "woken by the frame, not by the deadline";
    producer.join();
    // A frame already waiting ends the wait at once, even with a deadline of now.
    EXPECT_TRUE(impl.wait_until(Clock::now())) << "the wait takes nothing";
    ASSERT_TRUE(impl.take().has_value());
    // Taking the frame ends what the wait looks for; a wait then times out.
    EXPECT_FALSE(impl.wait_until(Clock::now() + 1ms)) << "a frame once taken is not waited for";
}

// What the sample callback copies a frame into: memory given back, or of a frame that was
// replaced before it was taken, as far as the mailbox keeps any.
TEST(CaptureMailbox, FramesGoIntoMemoryOfFramesDoneWith) {
    auto sample = [] {
        // A 2x2 image with 8-byte rows, so each stored frame holds 16 bytes.
        auto image = os::media::PixelBuffer::create(2, 2, 8);
        return os::media::SampleBuffer::create(image, std::nullopt);
    };
    MacCapture::Impl impl;
    VTLCaptureOutput output;
    output.set_owner(&impl);
    output.did_output_sample_buffer(sample(), os::sck::OutputType::screen);
    // The first frame's memory, which the second frame replaces before it is ever taken.
    const uint8_t* replaced = impl.latest->data.data();
    output.did_output_sample_buffer(sample(), os::sck::OutputType::screen);
    auto taken = impl.take();
    ASSERT_TRUE(taken.has_value());
    const uint8_t* given_back = taken->data.data();
    impl.recycle(std::move(taken->data));
    for (int i = 0; i < 3; ++i) {
        impl.recycle(std::vector<uint8_t>(64));
    }
    // Recycling the taken memory plus three more vectors fills the pool only up to max_spare.
    EXPECT_EQ(impl.spare.size(), MacCapture::Impl::max_spare) << "what is kept is bounded";

    std::vector<const uint8_t*> used;
    for (int i = 0; i < 2; ++i) {
        output.did_output_sample_buffer(sample(), os::sck::OutputType::screen);
        auto frame = impl.take();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->data.size(), 16u);
        used.push_back(frame->data.data());
    }
    // The next two frames reuse the given-back memory first and then the replaced frame's, and
    // afterwards the pool is empty.
    EXPECT_EQ(used, (std::vector<const uint8_t*>{given_back, replaced}));
    EXPECT_TRUE(impl.spare.empty());
}

// The sample callback, given samples made here.
struct SampleCase {
    const char* name;
    // Defaults describe a 3x2 image of 4-byte pixels with unpadded 12-byte rows and no
    // attachments, which is stored.
    size_t width = 3;
    size_t height = 2;
    size_t bytes_per_row = 12;
    bool with_image = true;
    std::optional<os::media::AttachmentsArray> attachments = std::nullopt;
    bool valid = true;
    os::sck::OutputType type = os::sck::OutputType::screen;
    bool with_owner = true;
    bool stored = true;
};

// One attachment dictionary holding only the status key.
os::media::AttachmentsArray status(int64_t value) {
    return {{{os::sck::frame_info_status, value}}};
}

std::vector<SampleCase> sample_cases() {
    std::vector<SampleCase> cases;
    auto add = [&](SampleCase c) { cases.push_back(std::move(c)); };
    // Status 0 is stored, while 1 and 2 are not. With no status at all the frame is stored, and
    // only the first dictionary is read, so a later idle status is ignored. Padded 20-byte rows
    // are copied as they are, giving a stride of 20 and 40 bytes of data. Zero size, no image, an
    // invalid sample, audio type or no owner each store nothing.
    add({.name = "complete", .attachments = status(0)});
    add({.name = "idle", .attachments = status(1), .stored = false});
    add({.name = "blank", .attachments = status(2), .stored = false});
    add({.name = "no attachment array"});
    add({.name = "empty attachment array", .attachments = os::media::AttachmentsArray{}});
    add({.name = "first attachment without status",
         .attachments = os::media::AttachmentsArray{{{os::sck::frame_info_display_time, 5}},
                                                    {{os::sck::frame_info_status, 1}}}});
    add({.name = "padded rows", .bytes_per_row = 20, .attachments = status(0)});
    add({.name = "zero width", .width = 0, .stored = false});
    add({.name = "zero height", .height = 0, .stored = false});
    add({.name = "no image buffer",
         .with_image = false,
         .attachments = status(0),
         .stored = false});
    add({.name = "invalid sample", .valid = false, .stored = false});
    add({.name = "audio sample", .type = os::sck::OutputType::audio, .stored = false});
    add({.name = "no owner", .with_owner = false, .stored = false});
    return cases;
}

TEST(CaptureSampleCallback, StoresExactlyTheCompleteFramesWithTheirRowsAsDelivered) {
    for (const SampleCase& c : sample_cases()) {
        SCOPED_TRACE(c.name);
        os::media::PixelBufferRef image;
        if (c.with_image) {
            image = os::media::PixelBuffer::create(c.width, c.height, c.bytes_per_row);
            image->lock_base_address(os::media::lock_read_write);
            // Byte i holds i*7+1, wrapping at 256, so any misplaced or dropped byte shows up at
            // its index.
            for (size_t i = 0; i < c.bytes_per_row * c.height; ++i) {
                image->base_address()[i] = static_cast<uint8_t>(i * 7 + 1);
            }
            image->unlock_base_address(os::media::lock_read_write);
        }
        auto sample = os::media::SampleBuffer::create(image, c.attachments);
        if (!c.valid) {
            sample->invalidate();
        }
        MacCapture::Impl impl;
        auto output = std::make_shared<VTLCaptureOutput>();
        output->set_owner(c.with_owner ? &impl : nullptr);

        output->did_output_sample_buffer(sample, c.type);

        if (image) {
            // A null base address after the callback shows it unlocked the image again.
            EXPECT_EQ(image->base_address(), nullptr) << "left locked";
        }
        auto frame = impl.take();
        ASSERT_EQ(frame.has_value(), c.stored);
        if (!frame) {
            continue;
        }
        EXPECT_EQ(frame->width, c.width);
        EXPECT_EQ(frame->height, c.height);
        EXPECT_EQ(frame->stride, c.bytes_per_row);
        ASSERT_EQ(frame->data.size(), c.bytes_per_row * c.height);
        for (size_t i = 0; i < frame->data.size(); ++i) {
            ASSERT_EQ(frame->data[i], static_cast<uint8_t>(i * 7 + 1)) << "byte " << i;
        }
    }
}

// The error's text is logged, and "unknown" when there is no error.
TEST(CaptureStopReport, LogsTheReasonOrUnknown) {
    test::LogCapture log;
    VTLCaptureOutput output;
    output.did_stop_with_error(os::sck::Error(os::sck::ErrorCode::connection_lost, "gone"));
    output.did_stop_with_error(std::nullopt);
    EXPECT_TRUE(log.contains("ScreenCaptureKit stream stopped: gone"));
    EXPECT_TRUE(log.contains("ScreenCaptureKit stream stopped: unknown"));
}

}  // namespace
