/*
 * Tests the audio side of the capture in two ways. VTLAudioOutput's sample callback is fed
 * hand-made planar samples and must interleave them and report their rate and channel count. A
 * whole MacAudioCapture is run against an X server and a sound server that each test starts, omits
 * or kills. HandFed wires a bare Impl to an output so the callback can run without any stream, and
 * Received collects handler calls under a mutex so tests can wait for them. The owner set on an
 * output is what its callback reads, and clearing it must stop deliveries.
 */
#include "media/mac_audio_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "os/media/sample_buffer.h"
#include "support/log_capture.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/tone.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using os::media::AudioBuffer;
using os::media::AudioStreamBasicDescription;
using os::media::SampleBuffer;

// One handler call as it arrived: the PCM bytes decoded back to floats, plus the rate and channel
// count passed with them.
struct Delivery {
    std::vector<float> samples;
    uint32_t rate;
    uint16_t channels;
};

// A planar sample of `planes`, with a description of `rate` and `channels` when `rate` > 0.
os::media::SampleBufferRef planar_sample(std::vector<std::vector<float>> planes, double rate,
                                         uint32_t channels) {
    // The planes are moved into shared storage first, so the data pointers taken below point into
    // memory that is passed along with the sample rather than into this function's argument.
    auto memory = std::make_shared<std::vector<std::vector<float>>>(std::move(planes));
    std::vector<AudioBuffer> buffers;
    for (auto& plane : *memory) {
        // Each plane becomes one single-channel buffer sized in bytes, so a plane of 2 floats
        // gives a size of 8.
        buffers.push_back(
            AudioBuffer{1, static_cast<uint32_t>(plane.size() * sizeof(float)), plane.data()});
    }
    std::optional<AudioStreamBasicDescription> description;
    // A rate of 0 attaches no description at all, which is how the table builds its no_description
    // case.
    if (rate > 0) {
        description.emplace();
        description->sample_rate = rate;
        description->channels_per_frame = channels;
    }
    // The frame count is the length of the first plane; with no planes at all it falls back to 2.
    uint32_t frames = memory->empty() ? 2 : static_cast<uint32_t>(memory->front().size());
    return SampleBuffer::create_audio(description, frames, std::move(buffers), memory);
}

// The state and output of a capture, fed by hand.
struct HandFed {
    // The capture state whose handler the output calls; the output finds it only through
    // set_owner.
    MacAudioCapture::Impl state;
    std::shared_ptr<VTLAudioOutput> output = std::make_shared<VTLAudioOutput>();
    std::vector<Delivery> got;

    HandFed() {
        // Decoding the bytes back to floats lets cases compare sample values directly.
        state.handler = [this](const std::vector<uint8_t>& pcm, uint32_t rate, uint16_t ch) {
            got.push_back({test::floats_of(pcm), rate, ch});
        };
        // Without this owner the callback drops every sample, as the state test below shows.
        output->set_owner(&state);
    }
};

struct CallbackCase {
    const char* name;
    os::media::SampleBufferRef sample;
    os::sck::OutputType type;
    std::optional<Delivery> expected;
};

// Lets gtest print a case by its name instead of dumping the sample reference.
void PrintTo(const CallbackCase& c, std::ostream* out) {
    *out << c.name;
}

class AudioCallback : public testing::TestWithParam<CallbackCase> {};

// Each case hands one sample to the callback: either nothing reaches the handler, or exactly one
// call with the expected interleaved samples, rate and channels.
TEST_P(AudioCallback, HandsOnTheSampleWithItsFormat) {
    const auto& c = GetParam();
    HandFed fed;
    fed.output->did_output_sample_buffer(c.sample, c.type);
    if (!c.expected) {
        EXPECT_TRUE(fed.got.empty());
        return;
    }
    ASSERT_EQ(fed.got.size(), 1u);
    EXPECT_EQ(fed.got[0].samples, c.expected->samples);
    EXPECT_EQ(fed.got[0].rate, c.expected->rate);
    EXPECT_EQ(fed.got[0].channels, c.expected->channels);
}

// A well-formed stereo sample made invalid afterwards, so only its validity flag can explain why
// it is dropped.
os::media::SampleBufferRef invalid_sample() {
    auto sample = planar_sample({{1, 2}, {3, 4}}, 48000, 2);
    sample->invalidate();
    return sample;
}

// Planes {1,2} and {3,4} come out frame by frame as 1,3,2,4. A missing description falls back to
// 48000 Hz and 2 channels, and 44100.9 Hz is reported as 44100, truncated rather than rounded.
// Zero channels, a screen-typed sample, an invalid sample and a sample with no audio each produce
// no call.
INSTANTIATE_TEST_SUITE_P(
    Table, AudioCallback,
    testing::Values(
        CallbackCase{"planar_stereo", planar_sample({{1, 2}, {3, 4}}, 48000, 2),
                     os::sck::OutputType::audio, Delivery{{1, 3, 2, 4}, 48000, 2}},
        CallbackCase{"no_description_takes_48000_and_2", planar_sample({{1, 2}, {3, 4}}, 0, 0),
                     os::sck::OutputType::audio, Delivery{{1, 3, 2, 4}, 48000, 2}},
        CallbackCase{"rate_truncated", planar_sample({{1}, {2}}, 44100.9, 2),
                     os::sck::OutputType::audio, Delivery{{1, 2}, 44100, 2}},
        CallbackCase{"zero_channels_dropped", planar_sample({{1}, {2}}, 48000, 0),
                     os::sck::OutputType::audio, std::nullopt},
        CallbackCase{"screen_type_dropped", planar_sample({{1}, {2}}, 48000, 2),
                     os::sck::OutputType::screen, std::nullopt},
        CallbackCase{"invalid_dropped", invalid_sample(), os::sck::OutputType::audio, std::nullopt},
        CallbackCase{"sample_without_audio_dropped", SampleBuffer::create(nullptr, std::nullopt),
                     os::sck::OutputType::audio, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Three drop paths in one test: no owner, an owner whose handler is empty, and a handler that
// throws, which must not escape did_output_sample_buffer.
TEST(AudioCallbackState, NoOwnerOrNoHandlerDropsAndAHandlerErrorStaysInside) {
    HandFed fed;
    auto sample = planar_sample({{1}, {2}}, 48000, 2);
    fed.output->set_owner(nullptr);
    fed.output->did_output_sample_buffer(sample, os::sck::OutputType::audio);
    fed.output->set_owner(&fed.state);
    // A moved-from std::function is left in an unspecified state, so it is set to nullptr
    // explicitly to make the handler surely empty.
    auto handler = std::move(fed.state.handler);
    fed.state.handler = nullptr;
    fed.output->did_output_sample_buffer(sample, os::sck::OutputType::audio);
    EXPECT_TRUE(fed.got.empty());
    fed.state.handler = [](const std::vector<uint8_t>&, uint32_t, uint16_t) {
        throw std::runtime_error("handler failed");
    };
    EXPECT_NO_THROW(fed.output->did_output_sample_buffer(sample, os::sck::OutputType::audio));
}

// The agent thread clears the owner while samples are being delivered on the audio queue.
TEST(AudioCallbackState, OwnerClearedWhileSamplesArrive) {
    HandFed fed;
    std::atomic<int> calls{0};
    fed.state.handler = [&calls](const std::vector<uint8_t>&, uint32_t, uint16_t) { ++calls; };
    auto sample = planar_sample({{1, 2}, {3, 4}}, 48000, 2);
    std::atomic<bool> go{true};
    std::thread queue([&] {
        while (go) {
            fed.output->did_output_sample_buffer(sample, os::sck::OutputType::audio);
        }
    });
    // Fifty deliveries show the queue loop is running before the owner is cleared.
    while (calls.load() < 50) {
        std::this_thread::yield();
    }
    fed.output->set_owner(nullptr);
    // A call that read the owner just before the clear may still finish, which is why one extra
    // call is allowed.
    int at_clear = calls.load();
    // Gives the loop time to deliver many more samples if clearing the owner did not take effect.
    std::this_thread::sleep_for(20ms);
    go = false;
    queue.join();
    EXPECT_LE(calls.load(), at_clear + 1);  // at most the one that had the owner already
}

// The handler's calls, kept for the test.
class Received {
  public:
    // The lambda captures this, so the Received must outlive every use of the handler; calls made
    // after mark_stopped are counted so tests can prove none arrive.
    AudioBufferHandler handler() {
        return [this](const std::vector<uint8_t>& pcm, uint32_t rate, uint16_t channels) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_) {
                ++after_stop_;
            }
            buffers_.push_back({test::floats_of(pcm), rate, channels});
            changed_.notify_all();
        };
    }
    // Waits until the buffers hold `seconds` of loud sound; the loud samples of the left channel.
    std::vector<float> wait_for_sound(double seconds, std::chrono::seconds timeout = 20s) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::vector<float> loud;
        // The predicate rebuilds the loud list from all buffers on each wake-up. A buffer counts
        // when its left channel peaks above 0.1, and then its whole left channel is appended.
        changed_.wait_for(lock, timeout, [&] {
            loud.clear();
            for (const auto& b : buffers_) {
                auto left = test::channel_of(b.samples, b.channels, 0);
                float peak = 0;
                for (float v : left) {
                    peak = std::max(peak, std::abs(v));
                }
                if (peak > 0.1f) {
                    loud.insert(loud.end(), left.begin(), left.end());
                }
            }
            // Assumes 48000 Hz: 0.3 s needs 14400 loud left-channel samples.
            return loud.size() >= seconds * 48000;
        });
        return loud;
    }
    bool wait_for_any(std::chrono::seconds timeout = 20s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return !buffers_.empty(); });
    }
    void mark_stopped() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    int after_stop() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return after_stop_;
    }
    std::vector<Delivery> buffers() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return buffers_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivery> buffers_;
    bool stopped_ = false;
    int after_stop_ = 0;
};

// Polls the log every 5 ms and returns false once the deadline passes without the text.
bool wait_for_log(const test::LogCapture& log, const std::string& text,
                  std::chrono::seconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!log.contains(text)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Stops and a start before initialize do nothing and log nothing; after initialize, 48000 Hz and 2
// channels are reported before any start.
TEST(AudioCaptureLifecycle, StartBeforeInitializeAndRepeatedStopsDoNothing) {
    test::LogCapture log;
    Received received;
    MacAudioCapture capture;
    capture.stop();
    capture.start(received.handler());
    capture.stop();
    EXPECT_TRUE(log.messages().empty());
    ASSERT_TRUE(capture.initialize());
    capture.stop();  // before start
    capture.stop();
    EXPECT_EQ(capture.sample_rate(), 48000u);
    EXPECT_EQ(capture.channels(), 2u);
    EXPECT_TRUE(received.buffers().empty());
}

// Members are built in order, so DISPLAY points at the X server only after it exists, and it is
// unset only after the server's removal.
class SystemAudio : public testing::Test {
  protected:
    test::Xvfb x_server_;
    test::ScopedEnv display_{"DISPLAY", x_server_.display()};
    test::LogCapture log_;
    Received received_;
};

TEST_F(SystemAudio, WithoutASoundServerTheCaptureStaysSilent) {
    // No sound server answers, so the start finds no shareable content and must return well before
    // its whole wait.
    test::NoPulseServer nobody;
    MacAudioCapture capture;
    ASSERT_TRUE(capture.initialize());
    auto started = std::chrono::steady_clock::now();
    capture.start(received_.handler());
    EXPECT_TRUE(log_.contains("Audio: no shareable content for SCStream"));
    // No server answers at once: the start does not sit out the whole wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    capture.stop();
    EXPECT_TRUE(received_.buffers().empty());
}

TEST_F(SystemAudio, ToneReachesTheHandlerAndNothingFollowsTheStop) {
    test::PulseServer server;
    auto capture = std::make_unique<MacAudioCapture>();
    ASSERT_TRUE(capture->initialize());
    capture->start(received_.handler());
    ASSERT_TRUE(wait_for_log(log_, "ScreenCaptureKit audio capture started"));
    server.play_tone(1000, 10);
    // Waits for at least 0.3 s of loud left-channel audio, or gives up after 20 s.
    auto loud = received_.wait_for_sound(0.3);
    ASSERT_GE(loud.size(), 0.3 * 48000) << "the tone did not arrive";
    // The spectral peak is searched between 500 and 1500 Hz and must lie within 5 Hz of the tone.
    EXPECT_NEAR(test::peak_frequency(loud, 48000, 500, 1500), 1000.0, 5.0);
    for (const auto& b : received_.buffers()) {
        ASSERT_EQ(b.rate, 48000u);
        ASSERT_EQ(b.channels, 2u);
        // 480 frames of 2 channels each, which is 10 ms at 48000 Hz.
        ASSERT_EQ(b.samples.size(), 480u * 2);  // 10 ms
    }
    capture->stop();
    // Marked only after stop returns, so any handler call counted later came after the stop; the
    // sleep gives late calls a chance to show up before the capture is destroyed.
    received_.mark_stopped();
    std::this_thread::sleep_for(100ms);
    capture.reset();
    EXPECT_EQ(received_.after_stop(), 0);
    // A requested stop is not reported as the stream stopping.
    EXPECT_FALSE(log_.contains("ScreenCaptureKit audio stream stopped"));
}

TEST_F(SystemAudio, ServerLostLaterIsReportedOnce) {
    test::PulseServer server;
    MacAudioCapture capture;
    ASSERT_TRUE(capture.initialize());
    capture.start(received_.handler());
    ASSERT_TRUE(wait_for_log(log_, "ScreenCaptureKit audio capture started"));
    ASSERT_TRUE(received_.wait_for_any());
    server.kill();
    ASSERT_TRUE(wait_for_log(log_, "ScreenCaptureKit audio stream stopped: "));
    int index = log_.index_of("ScreenCaptureKit audio stream stopped: ");
    // Losing the sound server is logged as a warning, not an error.
    EXPECT_EQ(log_.entries()[index].level, spdlog::level::warn);
    // Waits so that a second report, had there been one, would already be logged.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log_.count("ScreenCaptureKit audio stream stopped: "), 1u);
    capture.stop();
}

}  // namespace
