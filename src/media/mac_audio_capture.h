#pragma once

// System audio through the audio output of a platform screen-capture stream: what the computer
// plays, 48 kHz stereo, handed on as interleaved 32-bit float PCM. Samples arrive, and the
// handler runs, on the serial queue "com.vantrel.audio".

#include <atomic>
#include <memory>

#include "media/audio_capture.h"
#include "os/dispatch/dispatch.h"
#include "os/sck/stream.h"
#include "os/sck/stream_delegate.h"
#include "os/sck/stream_output.h"

class VTLAudioOutput;

class MacAudioCapture : public IAudioCapture {
  public:
    // The capture's state while it has one. Declared here so that the sample callback can be
    // given samples made by hand.
    struct Impl;

    MacAudioCapture();
    ~MacAudioCapture() override;
    MacAudioCapture(const MacAudioCapture&) = delete;
    MacAudioCapture& operator=(const MacAudioCapture&) = delete;

    bool initialize() override;
    // Does not wait for the stream to start; without a state (before `initialize`) the handler
    // is dropped.
    void start(AudioBufferHandler handler) override;
    // Asks the stream to stop and ends delivery: once it returns the handler is not called
    // again. Not on the audio queue.
    void stop() override;
    // What is asked of the stream, whatever it delivers.
    uint32_t sample_rate() const override { return sample_rate_; }
    uint16_t channels() const override { return channels_; }

  private:
    std::unique_ptr<Impl> impl_;
    uint32_t sample_rate_ = 48000;
    uint16_t channels_ = 2;
};

struct MacAudioCapture::Impl {
    std::shared_ptr<os::sck::Stream> stream;
    std::shared_ptr<VTLAudioOutput> output;
    os::dispatch::QueueRef queue;
    AudioBufferHandler handler;    // written before the stream exists, then only read
    uint32_t sample_rate = 48000;  // for samples without a stream description
    uint16_t channels = 2;
};

// The stream's output and delegate. Samples arrive on the audio queue; the stop report on a
// thread of the stream's.
class VTLAudioOutput : public os::sck::StreamOutput, public os::sck::StreamDelegate {
  public:
    // The state that samples go to; not owned. Set before the stream exists and cleared by
    // `stop`.
    void set_owner(MacAudioCapture::Impl* owner) { owner_.store(owner); }
    MacAudioCapture::Impl* owner() const { return owner_.load(); }

    void did_output_sample_buffer(const os::media::SampleBufferRef& sample,
                                  os::sck::OutputType type) override;
    void did_stop_with_error(const std::optional<os::sck::Error>& error) override;

  private:
    // Atomic because the agent thread clears it while a sample callback may be reading it.
    std::atomic<MacAudioCapture::Impl*> owner_{nullptr};
};
