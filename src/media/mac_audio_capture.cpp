#include "media/mac_audio_capture.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>

#include "media/audio_buffer_conversion.h"
#include "media/completion_answer.h"
#include "os/media/time.h"
#include "os/sck/content_filter.h"
#include "os/sck/shareable_content.h"
#include "os/sck/stream_configuration.h"

namespace {

using namespace std::chrono_literals;

constexpr auto content_wait = 10s;

std::string describe(const std::optional<os::sck::Error>& error, const char* otherwise) {
    return error ? error->localized_description() : otherwise;
}

// The description's rate truncated toward zero; a rate no 32-bit count holds gives 0.
uint32_t rate_of(double rate) {
    if (!(rate >= 0.0 && rate < 4294967296.0)) {
        return 0;
    }
    return static_cast<uint32_t>(rate);
}

struct SampleFormat {
    uint32_t sample_rate;
    uint16_t channels;
};

SampleFormat format_of(const os::media::SampleBuffer& sample, const MacAudioCapture::Impl& state) {
    const os::media::FormatDescription* format = sample.format_description();
    const auto* description = format != nullptr ? format->stream_basic_description() : nullptr;
    if (description == nullptr) {
        return {state.sample_rate, state.channels};
    }
    return {rate_of(description->sample_rate),
            static_cast<uint16_t>(description->channels_per_frame)};
}

// The sample's audio as interleaved PCM, or nothing when its buffer list cannot be had.
std::optional<std::vector<uint8_t>> pcm_of(const os::media::SampleBuffer& sample,
                                           uint16_t channels) {
    size_t list_size = 0;
    sample.get_audio_buffer_list_with_retained_block_buffer(&list_size, nullptr, 0, 0, nullptr);
    if (list_size == 0) {
        return std::nullopt;
    }
    // Memory from new[] is aligned for any record the list holds.
    auto storage = std::make_unique<std::byte[]>(list_size);
    auto* list = reinterpret_cast<os::media::AudioBufferList*>(storage.get());
    os::media::BlockBufferRef block;
    if (sample.get_audio_buffer_list_with_retained_block_buffer(
            nullptr, list, list_size, os::media::audio_buffer_list_assure_16_byte_alignment,
            &block) != 0) {
        return std::nullopt;  // a block buffer handed out all the same goes with `block`
    }
    const auto frames = static_cast<uint32_t>(sample.num_samples());
    return to_interleaved_pcm(list->buffers(), frames, channels);
}

}  // namespace

MacAudioCapture::MacAudioCapture() = default;

MacAudioCapture::~MacAudioCapture() {
    MacAudioCapture::stop();
    if (impl_) {
        if (impl_->queue) {
            os::dispatch::sync(impl_->queue, [] {});  // a running sample callback finishes
        }
        impl_.reset();
    }
}

bool MacAudioCapture::initialize() {
    impl_ = std::make_unique<Impl>();
    impl_->sample_rate = sample_rate_;
    impl_->channels = channels_;
    return true;
}

void MacAudioCapture::start(AudioBufferHandler handler) {
    if (!impl_) {
        return;
    }
    impl_->handler = std::move(handler);
    impl_->queue = os::dispatch::make_serial_queue("com.vantrel.audio");
    impl_->output = std::make_shared<VTLAudioOutput>();
    impl_->output->set_owner(impl_.get());

    // Here no sound server, or one without a default sink, leaves no content to record.
    auto content_answer =
        std::make_shared<CompletionAnswer<std::shared_ptr<os::sck::ShareableContent>>>();
    os::sck::ShareableContent::get_shareable_audio_content(
        [content_answer](std::shared_ptr<os::sck::ShareableContent> content,
                         std::optional<os::sck::Error>) {
            content_answer->give(std::move(content));
        });
    content_answer->wait_for(content_wait);
    auto content = content_answer->take().value_or(nullptr);
    if (!content || content->displays().empty()) {
        spdlog::warn("Audio: no shareable content for SCStream");
        return;
    }

    // The filter names a display only because a stream is built on one; its picture is unused.
    os::sck::ContentFilter filter(content->displays().front());
    os::sck::StreamConfiguration configuration;
    configuration.set_captures_audio(true);
    configuration.set_sample_rate(sample_rate_);
    configuration.set_channel_count(channels_);
    configuration.set_excludes_current_process_audio(true);
    configuration.set_width(2);
    configuration.set_height(2);
    configuration.set_minimum_frame_interval(os::media::make_time(1, 1));

    impl_->stream = std::make_shared<os::sck::Stream>(filter, configuration, impl_->output);
    std::optional<os::sck::Error> add_error;
    // Here a configuration the sound server cannot record is refused at this point.
    if (!impl_->stream->add_stream_output(impl_->output, os::sck::OutputType::audio, impl_->queue,
                                          &add_error)) {
        spdlog::warn("Audio addStreamOutput failed: {}", describe(add_error, "unknown"));
        return;
    }
    // Here the start fails when the sound server goes away or refuses the recording before it
    // has begun.
    impl_->stream->start_capture([](std::optional<os::sck::Error> error) {
        if (error) {
            spdlog::warn("Audio startCapture failed: {}", error->localized_description());
        } else {
            spdlog::info("ScreenCaptureKit audio capture started");
        }
    });
}

void MacAudioCapture::stop() {
    if (!impl_) {
        return;
    }
    if (impl_->stream) {
        impl_->stream->stop_capture([](std::optional<os::sck::Error>) {});
        impl_->stream.reset();
    }
    if (impl_->output) {
        impl_->output->set_owner(nullptr);
        impl_->output.reset();
        // A callback that took the owner before it was cleared finishes before this returns,
        // so no handler call follows the stop.
        os::dispatch::sync(impl_->queue, [] {});
    }
}

void VTLAudioOutput::did_output_sample_buffer(const os::media::SampleBufferRef& sample,
                                              os::sck::OutputType type) {
    if (type != os::sck::OutputType::audio) {
        return;
    }
    MacAudioCapture::Impl* owner = owner_.load();
    if (owner == nullptr || !owner->handler || !sample || !sample->is_valid()) {
        return;
    }
    const SampleFormat format = format_of(*sample, *owner);
    if (format.channels == 0) {
        return;
    }
    try {
        auto pcm = pcm_of(*sample, format.channels);
        if (pcm) {
            owner->handler(*pcm, format.sample_rate, format.channels);
        }
    } catch (...) {
        // No memory for the list or the samples, or the handler failed: this sample is lost.
    }
}

void VTLAudioOutput::did_stop_with_error(const std::optional<os::sck::Error>& error) {
    spdlog::warn("ScreenCaptureKit audio stream stopped: {}", describe(error, "unknown"));
}
