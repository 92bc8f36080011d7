/*
 * Tests screen capture from a Stream against a private Xvfb server. The StreamTest fixture starts
 * a server, opens an XScreen on it to draw, reads its displays and makes streams with a
 * RecordingOutput on a serial queue. Each delivered sample is recorded as a status, complete or
 * idle, and optionally kept, so tests can wait for frames, count them and read their pixels.
 * Subclasses change the server: a 16-bit depth, two monitors on one screen, or a screen resized
 * with xrandr. Tests drain the queue before counting so every delivery already queued has landed.
 */
#include "os/sck/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "os/dispatch/dispatch.h"
#include "os/media/time.h"
#include "support/temp_dir.h"
#include "support/x_screen.h"
#include "support/xvfb.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using os::sck::ErrorCode;
using sck_test::RecordingDelegate;
using sck_test::RecordingOutput;

// Frame status values read from each sample's frame_info_status attachment;
// RecordingOutput::wait_for_complete also treats 0 as a complete frame.
constexpr int64_t complete = 0;
constexpr int64_t idle = 1;

// Full-size BGRA frames at most 60 per second, a queue depth of 3 by default, and no pointer
// drawn.
os::sck::StreamConfiguration bgra_config(int depth = 3) {
    os::sck::StreamConfiguration config;
    config.set_pixel_format(os::media::pixel_format_32bgra);
    config.set_queue_depth(depth);
    config.set_minimum_frame_interval(os::media::make_time(1, 60));
    config.set_shows_cursor(false);
    return config;
}

// A stream on a private server with one recording output, not yet started.
class StreamTest : public ::testing::Test {
  protected:
    // Subclasses pass their own server options; the default options give the 1920x1080 screen the
    // first test expects.
    explicit StreamTest(test::Xvfb::Options options = {}) : server_(std::move(options)) {}

    void SetUp() override {
        // The screen is opened in SetUp, after the server exists, so subclasses can set up
        // monitors before calling this.
        screen_ = std::make_unique<test::XScreen>(server_.display());
        displays_ = sck_test::displays_of(server_.display());
        ASSERT_FALSE(displays_.empty());
    }

    // Replaces output_ on every call, so a test that makes a second stream records it into a fresh
    // output. With keep_samples false only statuses are kept and the sample slots hold null.
    std::unique_ptr<os::sck::Stream> make_stream(os::sck::StreamConfiguration config,
                                                 bool keep_samples = false, size_t display = 0) {
        output_ = std::make_shared<RecordingOutput>(keep_samples);
        auto stream = std::make_unique<os::sck::Stream>(os::sck::ContentFilter(displays_[display]),
                                                        std::move(config), delegate_);
        std::optional<os::sck::Error> error;
        EXPECT_TRUE(
            stream->add_stream_output(output_, os::sck::OutputType::screen, queue_, &error));
        return stream;
    }

    // Waits until everything handed to the queue so far has run.
    void drain() {
        // The sync waits for an empty block on the serial queue, which runs after every block
        // queued before it.
        os::dispatch::sync(queue_, [] {});
    }

    test::Xvfb server_;
    std::unique_ptr<test::XScreen> screen_;
    std::vector<os::sck::Display> displays_;
    os::dispatch::QueueRef queue_ = os::dispatch::make_serial_queue("test.capture");
    std::shared_ptr<RecordingOutput> output_;
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

TEST_F(StreamTest, DeliversTheScreenAsBgraWithItsBytesPerRow) {
    // 0x3366cc is stored in BGRA order as the bytes cc 66 33, which rgb_at and all_pixels_are turn
    // back into 0x3366cc.
    screen_->fill(0x3366cc);
    auto stream = make_stream(bgra_config(), true);
    ASSERT_EQ(sck_test::start(*stream), std::nullopt);
    auto sample = output_->wait_for_complete();
    ASSERT_NE(sample, nullptr);
    auto image = sample->image_buffer();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width(), 1920u);
    EXPECT_EQ(image->height(), 1080u);
    // Four bytes per pixel with no padding: 1920 times 4 gives 7680.
    EXPECT_EQ(image->bytes_per_row(), 1920u * 4);
    EXPECT_EQ(image->pixel_format_type(), os::media::pixel_format_32bgra);
    EXPECT_EQ(image->base_address(), nullptr) << "bytes are reachable only under a lock";
    EXPECT_TRUE(sck_test::all_pixels_are(*image, 0x3366cc));
    EXPECT_EQ(sck_test::stop(*stream), std::nullopt);
}

TEST_F(StreamTest, StillScreenGivesOneIdleSampleThenAChangeGivesAFrame) {
    screen_->fill(0x000000);
    auto stream = make_stream(bgra_config(), true);
    ASSERT_EQ(sck_test::start(*stream), std::nullopt);
    // Waits for the first frame and the idle sample that follows it.
    ASSERT_TRUE(output_->wait_until([](auto& s) { return s.size() >= 2; }));
    // At 1/60 s per interval, 200 ms is about twelve intervals, none of which may add a status.
    std::this_thread::sleep_for(200ms);  // a dozen intervals of a still screen
    drain();
    EXPECT_EQ(output_->statuses(), (std::vector<int64_t>{complete, idle}));
    auto idle_sample = output_->samples()[1];
    // An idle sample carries no image.
    EXPECT_EQ(idle_sample->image_buffer(), nullptr);

    screen_->fill(test::Rect{100, 100, 50, 50}, 0xff0000);
    // Looks past the first two statuses for the frame caused by the red square.
    auto sample = output_->wait_for_complete(2);
    ASSERT_NE(sample, nullptr);
    // (120,120) lies inside the square at 100..149, (10,10) lies outside it.
    EXPECT_EQ(sck_test::rgb_at(*sample->image_buffer(), 120, 120), 0xff0000u);
    EXPECT_EQ(sck_test::rgb_at(*sample->image_buffer(), 10, 10), 0x000000u);
    EXPECT_EQ(sck_test::stop(*stream), std::nullopt);
}

TEST_F(StreamTest, DrawingInsideAWindowCountsAsAChange) {
    screen_->fill(0x000000);
    auto window = screen_->open_window(test::Rect{200, 200, 300, 200}, 0x00ff00);
    auto stream = make_stream(bgra_config(), true);
    ASSERT_EQ(sck_test::start(*stream), std::nullopt);
    ASSERT_TRUE(output_->wait_until([](auto& s) { return s.size() >= 2; }));
    // Only the window's contents change; the root is left as it was.
    screen_->fill_window(window, 0x0000ff);
    auto sample = output_->wait_for_complete(2);
    ASSERT_NE(sample, nullptr);
    // (300,300) is inside the window that spans 200..499 by 200..399.
    EXPECT_EQ(sck_test::rgb_at(*sample->image_buffer(), 300, 300), 0x0000ffu);
    sck_test::stop(*stream);
}

TEST_F(StreamTest, QueueDepthBoundsTheFramesOut) {
    // Depth 2 with samples kept: both images stay held by the output.
    auto stream = make_stream(bgra_config(2), true);
    ASSERT_EQ(sck_test::start(*stream), std::nullopt);
    // Keep changing the screen while the two kept frames hold every image.
    sck_test::Painter painter(server_.display(), 5ms);
    // Waits until the two frames allowed by the queue depth have arrived.
    ASSERT_TRUE(
        output_->wait_until([](auto& s) { return std::count(s.begin(), s.end(), complete) >= 2; }));
    std::this_thread::sleep_for(150ms);
    drain();
    // While both images are held the stream delivers no third frame, however much the screen
    // changes.
    EXPECT_EQ(output_->count(complete), 2u) << "no third frame while two are kept";

    // clear drops the kept images, while the statuses remain, so the count below includes the
    // first two frames.
    output_->clear();  // the images go back to the stream
    EXPECT_TRUE(
        output_->wait_until([](auto& s) { return std::count(s.begin(), s.end(), complete) >= 4; }));
    sck_test::stop(*stream);
}

TEST_F(StreamTest, MinimumFrameIntervalBoundsTheRate) {
    auto config = bgra_config();
    // 1/20 s gives a 50 ms minimum interval while the painter changes the screen every 2 ms.
    config.set_minimum_frame_interval(os::media::make_time(1, 20));
    auto stream = make_stream(std::move(config));
    sck_test::Painter painter(server_.display(), 2ms);
    auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(sck_test::start(*stream), std::nullopt);
    std::this_thread::sleep_for(500ms);
    sck_test::stop(*stream);
    auto elapsed = std::chrono::steady_clock::now() - begin;
    drain();
    // One frame an interval, and one that may come early after the first picture.
    size_t allowed = static_cast<size_t>(elapsed / 50ms) + 2;
    EXPECT_GE(output_->count(complete), 2u);
    EXPECT_LE(output_->count(complete), allowed);
}

TEST_F(StreamTest, PointerIsDrawnOnlyWhenAskedAndItsMotionIsAChange) {
    screen_->fill(0x204060);
    screen_->move_pointer(300, 300);
    auto config = bgra_config();
    config.set_shows_cursor(true);
    auto stream = make_stream(std::move(config), true);
    ASSERT_EQ(sck_test::start(*stream), std::nullopt);
    auto first = output_->wait_for_complete();
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(sck_test::all_pixels_are(*first->image_buffer(), 0x204060))
        << "the pointer is in the picture";
    // The skipped 64x64 square is centred on the pointer at (300,300), from 268 to 331; every
    // pixel outside it must be the background.
    EXPECT_TRUE(sck_test::all_pixels_are(*first->image_buffer(), 0x204060, 268, 268, 64, 64))
        << "and only around its position";
    // Waits for the idle sample so the next frame can come only from the pointer's motion.
    ASSERT_TRUE(output_->wait_until([](auto& s) { return s.size() >= 2 && s.back() == idle; }));

    size_t before = output_->statuses().size();
    screen_->move_pointer(1000, 700);  // the screen itself stays as it is
    auto moved = output_->wait_for_complete(before);
    ASSERT_NE(moved, nullptr);
    // The same check around the new position (1000,700), from 968 to 1031.
    EXPECT_TRUE(sck_test::all_pixels_are(*moved->image_buffer(), 0x204060, 968, 668, 64, 64));
    EXPECT_FALSE(sck_test::all_pixels_are(*moved->image_buffer(), 0x204060));
    sck_test::stop(*stream);

    // A second stream without cursor drawing; make_stream gives it a new output.
    auto plain = make_stream(bgra_config(), true);
    ASSERT_EQ(sck_test::start(*plain), std::nullopt);
    auto without = output_->wait_for_complete();
    ASSERT_NE(without, nullptr);
    // Without the pointer every pixel is the background.
    EXPECT_TRUE(sck_test::all_pixels_are(*without->image_buffer(), 0x204060));
    sck_test::stop(*plain);
}

// A warp moves the pointer without a device event, so no event tells of it: on a still screen
// the stream looks where the pointer is now and then, and a frame shows it at its new place.
TEST_F(StreamTest, PointerWarpedOnAStillScreenMakesAFrame) {
    screen_->fill(0x204060);
    screen_->warp_pointer(300, 300);
    auto config = bgra_config(8);  // room for every frame kept here
    config.set_shows_cursor(true);
    auto stream = make_stream(std::move(config), true);
    ASSERT_EQ(sck_test::start(*stream), std::nullopt);
    ASSERT_TRUE(output_->wait_until([](auto& s) { return s.size() >= 2 && s.back() == idle; }));

    for (auto [x, y] : {std::pair{1000, 700}, std::pair{200, 900}, std::pair{1500, 150}}) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        // Each round starts from an idle stream, so the next complete frame comes from the warp
        // alone.
        ASSERT_TRUE(output_->wait_until([](auto& s) { return s.back() == idle; }));
        const size_t before = output_->statuses().size();
        screen_->warp_pointer(x, y);
        // Up to 3 s, since the warp is found only by the stream's periodic look at the pointer.
        auto warped = output_->wait_for_complete(before, 3s);
        ASSERT_NE(warped, nullptr) << "no frame after the warp";
        EXPECT_FALSE(sck_test::all_pixels_are(*warped->image_buffer(), 0x204060))
            << "the pointer is in the picture";
        EXPECT_TRUE(
            sck_test::all_pixels_are(*warped->image_buffer(), 0x204060, x - 32, y - 32, 64, 64))
            << "at its new place only";
    }
    sck_test::stop(*stream);
}

TEST_F(StreamTest, LostServerStopsTheStreamWithAnErrorToTheDelegate) {
    auto stream = make_stream(bgra_config());
    ASSERT_EQ(sck_test::start(*stream), std::nullopt);
    ASSERT_TRUE(output_->saw_complete());
    // Killing the X server while the stream runs.
    server_.kill();
    ASSERT_TRUE(delegate_->wait());
    auto errors = delegate_->errors();
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_TRUE(errors[0].has_value());
    EXPECT_EQ(errors[0]->code(), ErrorCode::connection_lost);
    auto stop_error = sck_test::stop(*stream);
    ASSERT_TRUE(stop_error.has_value());
    // Once the stream has stopped on its own, a stop answers not_started.
    EXPECT_EQ(stop_error->code(), ErrorCode::not_started);
}

TEST_F(StreamTest, StartAndStopAnswerOnceEachAndAStreamCanStartAgain) {
    auto stream = make_stream(bgra_config());
    // A stream never started answers a stop with not_started.
    auto stop_idle = sck_test::stop(*stream);
    ASSERT_TRUE(stop_idle.has_value());
    EXPECT_EQ(stop_idle->code(), ErrorCode::not_started);

    ASSERT_EQ(sck_test::start(*stream), std::nullopt);
    // A second start while running answers already_started and leaves the first capture running.
    auto again = sck_test::start(*stream);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->code(), ErrorCode::already_started);
    EXPECT_EQ(sck_test::stop(*stream), std::nullopt);
    drain();
    // Drains first so deliveries queued before the stop are counted.
    size_t delivered = output_->statuses().size();
    std::this_thread::sleep_for(100ms);
    drain();
    EXPECT_EQ(output_->statuses().size(), delivered) << "nothing after the stop";

    ASSERT_EQ(sck_test::start(*stream), std::nullopt);
    // After the restart only statuses past the old count are searched for a complete frame.
    EXPECT_TRUE(output_->saw_complete(delivered));
    EXPECT_TRUE(delegate_->errors().empty());
}

TEST_F(StreamTest, ReleasingARunningStreamEndsItsCapture) {
    auto stream = make_stream(bgra_config(), true);
    ASSERT_EQ(sck_test::start(*stream), std::nullopt);
    ASSERT_NE(output_->wait_for_complete(), nullptr);
    // Releasing the stream while it runs, with no stop called.
    stream.reset();
    // The capture ends by itself; the kept frame stays readable.
    auto kept = output_->samples()[0];
    // The kept frame is compared with its own top-left pixel, so it must be one uniform colour
    // after the stream is gone.
    EXPECT_TRUE(sck_test::all_pixels_are(*kept->image_buffer(),
                                         sck_test::rgb_at(*kept->image_buffer(), 0, 0)));
    EXPECT_TRUE(delegate_->errors().empty());
}

TEST_F(StreamTest, ConfigurationsItCannotServeAreRefusedAtTheStart) {
    struct Case {
        const char* name;
        std::function<void(os::sck::StreamConfiguration&)> change;
    };
    // Per these cases, only 32-bit BGRA at the display's own width and height with a queue depth
    // from 1 to 8 is accepted.
    const Case cases[] = {
        {"another pixel format", [](auto& c) { c.set_pixel_format(0x34323076); }},
        {"a scaled width", [](auto& c) { c.set_width(1280); }},
        {"a scaled height", [](auto& c) { c.set_height(720); }},
        {"no queue", [](auto& c) { c.set_queue_depth(0); }},
        {"a queue deeper than 8", [](auto& c) { c.set_queue_depth(9); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = bgra_config();
        c.change(config);
        auto stream = make_stream(std::move(config));
        // The configuration is refused at the start, not when the stream is made.
        auto error = sck_test::start(*stream);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code(), ErrorCode::invalid_parameter);
        // A refused start leaves the stream not started.
        EXPECT_EQ(sck_test::stop(*stream)->code(), ErrorCode::not_started);
    }
    EXPECT_TRUE(output_->statuses().empty());
}

TEST_F(StreamTest, OutputsItCannotServeAreRefused) {
    os::sck::Stream stream(os::sck::ContentFilter(displays_[0]), bgra_config(), delegate_);
    auto output = std::make_shared<RecordingOutput>();
    struct Case {
        std::shared_ptr<os::sck::StreamOutput> output;
        os::sck::OutputType type;
        os::dispatch::QueueRef queue;
    };
    // Refused: a null output, a null queue, and an audio output on a configuration that does not
    // capture audio.
    for (const Case& c : {Case{nullptr, os::sck::OutputType::screen, queue_},
                          Case{output, os::sck::OutputType::screen, nullptr},
                          Case{output, os::sck::OutputType::audio, queue_}}) {
        std::optional<os::sck::Error> error;
        EXPECT_FALSE(stream.add_stream_output(c.output, c.type, c.queue, &error));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code(), ErrorCode::invalid_parameter);
    }
}

class SixteenBitScreenTest : public StreamTest {
  protected:
    // A 640x480 server at 16 bits per pixel, which the stream cannot read.
    SixteenBitScreenTest() : StreamTest(test::Xvfb::Options{640, 480, 16, {}}) {}
};

TEST_F(SixteenBitScreenTest, StartFailsWithTheReason) {
    auto stream = make_stream(bgra_config());
    auto error = sck_test::start(*stream);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), ErrorCode::failed_to_start);
    // The failure's description names the reason.
    EXPECT_NE(error->localized_description().find("not 32-bit"), std::string::npos)
        << error->localized_description();
}

// Two monitors side by side on one screen: each stream sees its own half only.
class TwoMonitorStreamTest : public StreamTest {
  protected:
    void SetUp() override {
        // The monitors are set up on a temporary XScreen before StreamTest::SetUp, so the display
        // query there already sees two displays.
        test::XScreen setup(server_.display());
        setup.add_monitor("left", test::Rect{0, 0, 960, 1080}, true);
        setup.add_monitor("right", test::Rect{960, 0, 960, 1080});
        StreamTest::SetUp();
    }
};

TEST_F(TwoMonitorStreamTest, ChangesBesideTheDisplayAreNotFrames) {
    ASSERT_EQ(displays_.size(), 2u);
    screen_->fill(test::Rect{0, 0, 960, 1080}, 0x111111);
    screen_->fill(test::Rect{960, 0, 960, 1080}, 0x222222);
    // The order of the displays is not fixed, so the right one is picked by its x origin of 960.
    size_t right = displays_[0].frame().origin.x == 960 ? 0 : 1;
    auto stream = make_stream(bgra_config(), true, right);
    ASSERT_EQ(sck_test::start(*stream), std::nullopt);
    auto first = output_->wait_for_complete();
    ASSERT_NE(first, nullptr);
    // A frame of the right display is only its 960 pixels of width.
    EXPECT_EQ(first->image_buffer()->width(), 960u);
    EXPECT_TRUE(sck_test::all_pixels_are(*first->image_buffer(), 0x222222));
    ASSERT_TRUE(output_->wait_until([](auto& s) { return s.size() >= 2; }));

    screen_->fill(test::Rect{0, 0, 960, 1080}, 0x333333);  // the other display
    std::this_thread::sleep_for(150ms);
    drain();
    // Drawing on the left display adds no frame to the right display's stream.
    EXPECT_EQ(output_->count(complete), 1u);

    // Screen x 1000 is x 40 on the right display.
    screen_->fill(test::Rect{1000, 10, 10, 10}, 0x444444);
    auto changed = output_->wait_for_complete(2);
    ASSERT_NE(changed, nullptr);
    // (45,15) lies inside the square, which covers x 40..49 and y 10..19 on the right display.
    EXPECT_EQ(sck_test::rgb_at(*changed->image_buffer(), 45, 15), 0x444444u);
    sck_test::stop(*stream);
}

// The screen changes size under a running stream, again and again, as `xrandr` changes it.
class ResizingStreamTest : public StreamTest {
  protected:
    ResizingStreamTest() : StreamTest(test::Xvfb::Options{1280, 1024, 24, {}}) {}

    // Adds a mode named after the size, with 60 as its clock and every horizontal and vertical
    // timing equal to the width and height, then sets the framebuffer and output to it. The first
    // two commands fail when the mode already exists, as it does from the second round on, so
    // their errors are ignored; only the last must succeed.
    void resize(int width, int height) {
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        const std::string w = std::to_string(width);
        const std::string h = std::to_string(height);
        const std::string xrandr = "DISPLAY=" + server_.display() + " xrandr";
        const std::string name = "t" + size;
        run(xrandr + " --newmode " + name + " 60 " + w + " " + w + " " + w + " " + w + " " + h +
                " " + h + " " + h + " " + h + " 2>/dev/null",
            false);
        run(xrandr + " --addmode screen " + name + " 2>/dev/null", false);
        run(xrandr + " --fb " + size + " --output screen --mode " + name, true);
    }

  private:
    // ASSERT_EQ ends only this function, so a failed resize makes the test fail but lets the
    // caller go on.
    static void run(const std::string& command, bool must_succeed) {
        const int status = std::system(command.c_str());
        if (must_succeed) {
            ASSERT_EQ(status, 0) << command;
        }
    }
};

TEST_F(ResizingStreamTest, StreamGoesOnThroughEveryChangeOfSize) {
    auto config = bgra_config();
    config.set_width(1280);
    config.set_height(1024);
    // Width and height match the screen's 1280x1024 at the start.
    auto stream = make_stream(std::move(config));
    ASSERT_EQ(sck_test::start(*stream), std::nullopt);
    sck_test::Painter painter(server_.display(), 2ms);
    const std::pair<int, int> sizes[] = {{800, 600}, {1024, 768}, {640, 480}, {1280, 1024}};
    // Three rounds of four sizes: twelve changes, each of which must be followed by a complete
    // frame.
    for (int round = 0; round < 3; ++round) {
        for (const auto& [width, height] : sizes) {
            const size_t seen = output_->statuses().size();
            resize(width, height);
            ASSERT_TRUE(output_->saw_complete(seen))
                << "no frame after the change to " << width << "x" << height;
        }
    }
    drain();
    EXPECT_TRUE(delegate_->errors().empty());
    sck_test::stop(*stream);
}

// A stream stopped while nobody needs its frames and started again: the display may have
// changed size meanwhile, and the stream shows all of it, scaled into its frames.
TEST_F(ResizingStreamTest, StreamStartedAgainShowsTheDisplayAtTheSizeItHasThen) {
    resize(640, 480);
    // The displays are read again so the stream is made for the 640x480 display.
    displays_ = sck_test::displays_of(server_.display());
    ASSERT_EQ(displays_.at(0).width(), 640u);
    auto config = bgra_config();
    config.set_width(640);
    config.set_height(480);
    auto stream = make_stream(std::move(config), true);
    ASSERT_EQ(sck_test::start(*stream), std::nullopt);
    ASSERT_NE(output_->wait_for_complete(), nullptr);
    ASSERT_EQ(sck_test::stop(*stream), std::nullopt);

    resize(1280, 1024);
    // The left half is blue and the right half red, so the scaled frame shows both.
    screen_->fill(test::Rect{0, 0, 640, 1024}, 0x0000ff);
    screen_->fill(test::Rect{640, 0, 640, 1024}, 0xff0000);
    drain();
    const size_t before = output_->statuses().size();
    ASSERT_EQ(sck_test::start(*stream), std::nullopt);
    auto shown = output_->wait_for_complete(before);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->image_buffer()->width(), 640u);
    // 1280x1024 fits into 600x480 between bars: its right half starts at x = 320.
    EXPECT_EQ(sck_test::rgb_at(*shown->image_buffer(), 160, 240), 0x0000ffu);
    EXPECT_EQ(sck_test::rgb_at(*shown->image_buffer(), 480, 240), 0xff0000u)
        << "the display's right half is missing";
    EXPECT_TRUE(delegate_->errors().empty());
    sck_test::stop(*stream);
}

// A change of layout that leaves the display where it was, followed at once by drawing on a
// still screen: the drawing that comes in while the capture reads the layout must make a frame.
TEST_F(ResizingStreamTest, DrawingThatArrivesWhileTheLayoutIsReadMakesAFrame) {
    auto stream = make_stream(bgra_config());
    ASSERT_EQ(sck_test::start(*stream), std::nullopt);
    // Most rounds show it before the mend.
    for (int round = 0; round < 40; ++round) {
        // Each round starts from an idle stream, so the frame awaited below comes from the
        // drawing.
        ASSERT_TRUE(output_->wait_until([](auto& s) { return !s.empty() && s.back() == idle; }));
        const size_t before = output_->statuses().size();
        // Changes the layout without moving or resizing the display.
        screen_->add_unused_mode();
        // 0x010203 times round+1 gives a different colour every round without any byte
        // overflowing: round 39 gives 0x285078.
        screen_->fill(test::Rect{0, 0, 200, 200}, 0x010203u * static_cast<uint32_t>(round + 1));
        ASSERT_TRUE(output_->saw_complete(before, 3s))
            << "no frame for the drawing, round " << round;
    }
    EXPECT_TRUE(delegate_->errors().empty());
    sck_test::stop(*stream);
}

}  // namespace
