/*
 * Feeds system audio from a pulse::Recorder to sample targets. `start` builds the recorder with 10
 * ms fragments, and `deliver` turns each interleaved fragment into a planar float sample buffer
 * queued on every target. Failures end the session and reach either the start handler or the
 * delegate. `answer_start` makes sure the start handler is answered at most once, whether by
 * ready, failure or stop.
 */
#include "os/sck/audio_session.h"

#include <chrono>

#include "os/media/audio_format.h"
#include "os/media/sample_buffer.h"
#include "os/sck/completion.h"
#include "os/sck/stream_output.h"

namespace os::sck {

namespace {

constexpr uint32_t fragment_ms = 10;
constexpr int max_in_flight = 50;  // half a second of fragments

// Non-interleaved, so a frame of one buffer is a single float: bytes per frame and per packet are
// 4 whatever the channel count.
media::AudioStreamBasicDescription planar_float(const AudioSettings& settings) {
    media::AudioStreamBasicDescription d;
    d.sample_rate = settings.sample_rate;
    d.format_id = media::audio_format_linear_pcm;
    d.format_flags = media::audio_format_flag_is_float | media::audio_format_flag_is_packed |
                     media::audio_format_flag_is_non_interleaved;
    d.bytes_per_packet = sizeof(float);
    d.frames_per_packet = 1;
    d.bytes_per_frame = sizeof(float);
    d.channels_per_frame = settings.channels;
    d.bits_per_channel = 32;
    return d;
}

media::Time now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return media::make_time(ns.count(), 1'000'000'000);
}

}  // namespace

AudioSession::AudioSession(AudioSettings settings, std::vector<SampleTarget> targets,
                           std::weak_ptr<StreamDelegate> delegate, std::function<void()> ended)
    : settings_(settings),
      targets_(std::move(targets)),
      delegate_(std::move(delegate)),
      ended_(std::move(ended)) {}

AudioSession::~AudioSession() {
    stop();
}

void AudioSession::start(Handler started) {
    started_ = std::move(started);
    pulse::Recorder::Format format;
    format.sample_rate = settings_.sample_rate;
    format.channels = settings_.channels;
    // At 48000 Hz this is 480 frames; a rate under 100 Hz would give 0 and is raised to 1.
    format.fragment_frames = std::max<uint32_t>(1, settings_.sample_rate * fragment_ms / 1000);
    pulse::Recorder::Events events;
    // These run on the recorder's loop thread.
    events.ready = [this] {
        ready_ = true;
        answer_start(std::nullopt);
    };
    events.failed = [this](const std::string& reason) { failed(reason); };
    events.fragment = [this](const float* samples, uint32_t frames) { deliver(samples, frames); };
    recorder_ = std::make_unique<pulse::Recorder>(format, std::move(events));
    recorder_->start();
}

void AudioSession::stop() {
    if (recorder_) {
        // Joins the loop thread, so no event races the answer_start below.
        recorder_->stop();
        recorder_.reset();
    }
    // Stopped while the sound server was still being reached: the start gets its answer too.
    answer_start(Error(ErrorCode::failed_to_start, "the stream was stopped before it started"));
}

void AudioSession::answer_start(std::optional<Error> error) {
    if (!started_) {
        return;  // answered already
    }
    run_on_layer_thread([handler = std::move(started_), error] { handler(error); });
    // A moved-from function has no guaranteed state; emptying it makes the check above see the
    // start as answered.
    started_ = nullptr;
}

void AudioSession::failed(const std::string& reason) {
    // The stream counts as stopped before anyone hears of it, so that it can start again.
    if (ended_) {
        ended_();
    }
    if (!ready_) {
        answer_start(
            Error(ErrorCode::failed_to_start, "the sound server cannot be recorded: " + reason));
    } else {
        Error error(ErrorCode::connection_lost, "the sound server was lost: " + reason);
        run_on_layer_thread([delegate = delegate_, error] {
            if (auto told = delegate.lock()) {
                told->did_stop_with_error(error);
            }
        });
    }
}

void AudioSession::deliver(const float* samples, uint32_t frames) {
    // When the targets fall behind, whole fragments are dropped rather than queued.
    if (in_flight_->load() >= max_in_flight) {
        return;
    }
    const uint16_t channels = settings_.channels;
    // Held by a shared pointer that is passed along with the buffers, so the planes need not end
    // with this call.
    auto planes = std::make_shared<std::vector<float>>(size_t(frames) * channels);
    std::vector<media::AudioBuffer> buffers(channels);
    // De-interleaves: with 2 channels, plane 0 takes samples 0, 2, 4… and plane 1, starting
    // `frames` floats later, takes 1, 3, 5…
    for (uint16_t k = 0; k < channels; ++k) {
        float* plane = planes->data() + size_t(k) * frames;
        for (uint32_t i = 0; i < frames; ++i) {
            plane[i] = samples[size_t(i) * channels + k];
        }
        buffers[k] = media::AudioBuffer{1, static_cast<uint32_t>(frames * sizeof(float)), plane};
    }
    auto sample = media::SampleBuffer::create_audio(planar_float(settings_), frames,
                                                    std::move(buffers), planes, now());
    for (const SampleTarget& target : targets_) {
        // Counted before queuing and taken back after the target has used the sample; the block
        // holds its own copy of in_flight_.
        in_flight_->fetch_add(1);
        dispatch::async(target.queue, [output = target.output, sample, count = in_flight_] {
            output->did_output_sample_buffer(sample, OutputType::audio);
            count->fetch_sub(1);
        });
    }
}

}  // namespace os::sck
