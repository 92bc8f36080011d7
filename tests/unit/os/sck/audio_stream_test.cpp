/*
 * Tests audio capture through a screen-capture stream against a private X server and a
 * controllable sound server. Each test builds an AudioStreamTest fixture, which sets DISPLAY to
 * its own Xvfb, reads that server's displays and makes a stream on the first one with an
 * AudioSamples output attached on a serial queue. Samples arrive on that queue and are appended
 * under a mutex, so the test thread can block in wait_for until enough have come. Start and stop
 * answers are awaited through the sck_test helpers, and delegate errors are read from a
 * RecordingDelegate. The tests cover refused outputs, a missing server, the sample format, a lost
 * server and a server that never answers.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "os/dispatch/dispatch.h"
#include "os/sck/shareable_content.h"
#include "os/sck/stream.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using os::sck::ErrorCode;
using sck_test::RecordingDelegate;

// Builds a configuration that asks for audio at the given rate and channel count, 48000 Hz stereo
// by default; the refusal test passes a zero rate or zero or 33 channels to make configurations
// the stream must reject.
os::sck::StreamConfiguration audio_config(uint32_t rate = 48000, uint32_t channels = 2) {
    os::sck::StreamConfiguration config;
    config.set_captures_audio(true);
    config.set_sample_rate(rate);
    config.set_channel_count(channels);
    config.set_width(2);  // the picture of an audio stream is never taken
    config.set_height(2);
    return config;
}

// Keeps every audio sample it is given.
class AudioSamples : public os::sck::StreamOutput {
  public:
    // Keeps only audio samples but wakes waiters on every call; appending under the mutex lets the
    // test thread read the vector while deliveries keep coming.
    void did_output_sample_buffer(const os::media::SampleBufferRef& sample,
                                  os::sck::OutputType type) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (type == os::sck::OutputType::audio) {
            samples_.push_back(sample);
        }
        changed_.notify_all();
    }
    // Returns false if fewer than count samples have arrived when the timeout ends; the predicate
    // also counts samples that came before the wait began and ignores spurious wakeups.
    bool wait_for(size_t count, std::chrono::seconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return samples_.size() >= count; });
    }
    // Hands back a copy made under the lock, so the caller can iterate while further samples are
    // appended.
    std::vector<os::media::SampleBufferRef> samples() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_;
    }

  private:
    // Mutable so the const samples() can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<os::media::SampleBufferRef> samples_;
};

// Blocks until the asynchronous audio content query answers. The answer and semaphore are
// shared_ptrs captured by the handler, so they stay alive if the wait times out and the handler
// runs later; on a timeout the copy returned holds whatever the answer has at that moment,
// possibly nothing.
sck_test::ContentAnswer query_audio_content() {
    auto answer = std::make_shared<sck_test::ContentAnswer>();
    auto done = std::make_shared<os::dispatch::Semaphore>(0);
    os::sck::ShareableContent::get_shareable_audio_content(
        [answer, done](std::shared_ptr<os::sck::ShareableContent> content,
                       std::optional<os::sck::Error> error) {
            answer->content = std::move(content);
            answer->error = std::move(error);
            done->signal();
        });
    // Allows 15 s, longer than the 10 s the screen content query gets.
    EXPECT_TRUE(done->wait_for(15s)) << "the audio content query did not answer";
    return *answer;
}

// Gives every test its own X server, displays, recording output, delegate and serial queue;
// nothing is shared between tests.
class AudioStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The ASSERT in SetUp ends the test before its body when the server shows no display.
        displays_ = sck_test::displays_of(x_server_.display());
        ASSERT_FALSE(displays_.empty());
    }

    // Attaches output_ as the audio output on queue_ and reports a refusal with its description,
    // but still returns the stream so the test can go on to fail where it checks.
    std::unique_ptr<os::sck::Stream> make_stream(os::sck::StreamConfiguration config) {
        auto stream = std::make_unique<os::sck::Stream>(os::sck::ContentFilter(displays_[0]),
                                                        std::move(config), delegate_);
        std::optional<os::sck::Error> error;
        EXPECT_TRUE(stream->add_stream_output(output_, os::sck::OutputType::audio, queue_, &error))
            << (error ? error->localized_description() : "");
        return stream;
    }

    test::Xvfb x_server_;
    // Declared after x_server_ on purpose: members are built in declaration order, so the server
    // exists before its display name is read and put into DISPLAY.
    test::ScopedEnv display_{"DISPLAY", x_server_.display()};
    std::vector<os::sck::Display> displays_;
    std::shared_ptr<AudioSamples> output_ = std::make_shared<AudioSamples>();
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
    os::dispatch::QueueRef queue_ = os::dispatch::make_serial_queue("test.audio");
};

// Each refused add must fail with invalid_parameter and fill the error out-parameter.
TEST_F(AudioStreamTest, AudioOutputsItCannotServeAreRefused) {
    os::sck::StreamConfiguration no_audio;
    struct Case {
        os::sck::StreamConfiguration config;
        bool with_screen_output;
    };
    // The cases are: no audio requested, zero channels, a zero sample rate, 33 channels, and a
    // valid audio configuration that already has a screen output.
    for (const Case& c : {Case{no_audio, false}, Case{audio_config(48000, 0), false},
                          Case{audio_config(0, 2), false}, Case{audio_config(48000, 33), false},
                          Case{audio_config(), true}}) {
        os::sck::Stream stream(os::sck::ContentFilter(displays_[0]), c.config, delegate_);
        if (c.with_screen_output) {
            // A screen output is accepted on an audio configuration when it comes first; passing
            // nullptr for the error shows the out-parameter is optional.
            ASSERT_TRUE(stream.add_stream_output(std::make_shared<AudioSamples>(),
                                                 os::sck::OutputType::screen, queue_, nullptr));
        }
        std::optional<os::sck::Error> error;
        EXPECT_FALSE(stream.add_stream_output(output_, os::sck::OutputType::audio, queue_, &error));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code(), ErrorCode::invalid_parameter);
    }
    // Nor a screen output beside an audio one.
    os::sck::Stream stream(os::sck::ContentFilter(displays_[0]), audio_config(), delegate_);
    ASSERT_TRUE(stream.add_stream_output(output_, os::sck::OutputType::audio, queue_, nullptr));
    // Once the audio output is attached, a screen output on the same stream is refused.
    EXPECT_FALSE(stream.add_stream_output(output_, os::sck::OutputType::screen, queue_, nullptr));
}

TEST_F(AudioStreamTest, WithoutASoundServerThereIsNoAudioContentAndTheStartFails) {
    // Kept alive for the whole test so no sound server can be reached while it runs.
    test::NoPulseServer nobody;
    auto answer = query_audio_content();
    EXPECT_FALSE(answer.content);
    ASSERT_TRUE(answer.error.has_value());
    EXPECT_EQ(answer.error->code(), ErrorCode::no_sound_server);
    // The screen's content does not depend on it.
    EXPECT_TRUE(sck_test::query_content().content);

    // With no sound server the start itself answers failed_to_start.
    auto stream = make_stream(audio_config());
    auto error = sck_test::start(*stream);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), ErrorCode::failed_to_start);
    // A failed start leaves the stream not started, so the stop that follows answers not_started.
    EXPECT_EQ(sck_test::stop(*stream)->code(), ErrorCode::not_started);
}

TEST_F(AudioStreamTest, SamplesAreTenMillisecondsOfPlanarFloatWithTheirDescription) {
    test::PulseServer server;
    auto answer = query_audio_content();
    ASSERT_TRUE(answer.content) << answer.error->localized_description();
    EXPECT_FALSE(answer.content->displays().empty());

    // Mono at 24000 Hz, so ten milliseconds make 240 frames per sample, the count checked below.
    auto stream = make_stream(audio_config(24000, 1));
    ASSERT_FALSE(sck_test::start(*stream).has_value());
    // Five samples are enough to check the format of several buffers.
    ASSERT_TRUE(output_->wait_for(5)) << "no audio samples";
    EXPECT_FALSE(sck_test::stop(*stream).has_value());
    // A second stop after a successful one answers not_started.
    EXPECT_EQ(sck_test::stop(*stream)->code(), ErrorCode::not_started);

    for (const auto& sample : output_->samples()) {
        ASSERT_TRUE(sample->is_valid());
        EXPECT_EQ(sample->num_samples(), 240);
        const auto* format = sample->format_description();
        ASSERT_NE(format, nullptr);
        const auto* d = format->stream_basic_description();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->sample_rate, 24000.0);
        EXPECT_EQ(d->channels_per_frame, 1u);
        // The non-interleaved flag marks planar data, one buffer per channel.
        EXPECT_TRUE(d->format_flags & os::media::audio_format_flag_is_non_interleaved);
        size_t size = 0;
        // With a null list the call only reports the size the list needs; for one channel that is
        // the size of a one-buffer list.
        sample->get_audio_buffer_list_with_retained_block_buffer(&size, nullptr, 0, 0, nullptr);
        EXPECT_EQ(size, os::media::audio_buffer_list_size(1));
    }
    auto sample = output_->samples().front();
    // Room for two buffers, more than the mono sample needs, so the later call with this size
    // succeeds.
    std::vector<std::byte> storage(os::media::audio_buffer_list_size(2));
    auto* list = reinterpret_cast<os::media::AudioBufferList*>(storage.data());
    os::media::BlockBufferRef block;
    // Room for zero buffers is too small for even one channel and must give
    // sample_buffer_error_array_too_small.
    EXPECT_EQ(sample->get_audio_buffer_list_with_retained_block_buffer(
                  nullptr, list, os::media::audio_buffer_list_size(0), 0, &block),
              os::media::sample_buffer_error_array_too_small);
    ASSERT_EQ(sample->get_audio_buffer_list_with_retained_block_buffer(nullptr, list,
                                                                       storage.size(), 1, &block),
              0);
    ASSERT_EQ(list->buffers().size(), 1u);
    // 240 frames times 4 bytes per float sample gives 960 bytes in the single buffer.
    EXPECT_EQ(list->buffers()[0].data_byte_size, 240u * 4);
    EXPECT_NE(list->buffers()[0].data, nullptr);
    // The retained block buffer comes back set, keeping the data behind the list alive.
    EXPECT_TRUE(block);

    // Nothing reaches the queue once the stop has answered.
    os::dispatch::sync(queue_, [] {});
    size_t after_stop = output_->samples().size();
    std::this_thread::sleep_for(100ms);
    os::dispatch::sync(queue_, [] {});
    // After 100 ms and a second sync the count must not have grown, so no sample was queued after
    // the stop answered.
    EXPECT_EQ(output_->samples().size(), after_stop);
    EXPECT_TRUE(delegate_->errors().empty());
}

TEST_F(AudioStreamTest, ALostServerIsToldToTheDelegateAndTheStreamCanStartAgain) {
    auto server = std::make_unique<test::PulseServer>();
    auto stream = make_stream(audio_config());
    ASSERT_FALSE(sck_test::start(*stream).has_value());
    // Waits for at least one sample so the kill hits a running capture.
    ASSERT_TRUE(output_->wait_for(1));
    server->kill();
    ASSERT_TRUE(delegate_->wait());
    ASSERT_EQ(delegate_->errors().size(), 1u);
    // Losing the server reaches the delegate exactly once, as connection_lost.
    EXPECT_EQ(delegate_->errors()[0]->code(), ErrorCode::connection_lost);

    server.reset();  // its PULSE_SERVER goes with it
    // A fresh server for the restart.
    server = std::make_unique<test::PulseServer>();
    size_t before = output_->samples().size();
    ASSERT_FALSE(sck_test::start(*stream).has_value());
    // Waiting for three past the old count proves the new samples come from the restarted capture.
    EXPECT_TRUE(output_->wait_for(before + 3));
}

TEST_F(AudioStreamTest, AStopWhileTheServerDoesNotAnswerEndsTheStartAndDoesNotHang) {
    // A socket that takes connections and never answers on them.
    test::TempDir dir;
    const std::string path = (dir.path() / "silent").string();
    // A listening Unix socket lets the client connect, but nothing ever accepts or replies, so the
    // start stays pending.
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and at most size minus one bytes are copied, so sun_path stays
    // null-terminated even for a long temp path.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // A backlog of 4 lets connections complete without any accept call.
    ASSERT_EQ(listen(listener, 4), 0);
    // Points the sound client at the silent socket for the rest of the test.
    test::ScopedEnv server("PULSE_SERVER", "unix:" + path);

    auto stream = make_stream(audio_config());
    auto answer = std::make_shared<std::optional<os::sck::Error>>();
    auto answered = std::make_shared<os::dispatch::Semaphore>(0);
    stream->start_capture([answer, answered](std::optional<os::sck::Error> error) {
        *answer = std::move(error);
        answered->signal();
    });
    // The start must still be pending after 200 ms.
    EXPECT_FALSE(answered->wait_for(200ms)) << "a server that says nothing cannot have started it";
    auto started = std::chrono::steady_clock::now();
    // The stop answers without error even though the start never finished.
    EXPECT_FALSE(sck_test::stop(*stream).has_value());
    // The stop has to come back within five seconds instead of waiting on the server.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_TRUE(answered->wait_for(10s)) << "the start never had its answer";
    ASSERT_TRUE(answer->has_value());
    // The pending start is then answered with failed_to_start rather than being left without an
    // answer.
    EXPECT_EQ((*answer)->code(), ErrorCode::failed_to_start);
    close(listener);
}

}  // namespace
