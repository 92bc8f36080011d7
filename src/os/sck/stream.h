#pragma once

// Captures one display into samples for its outputs: screen samples from the X server, or,
// for a stream whose configuration captures audio, audio samples of what the sound server
// plays (a stream here delivers one kind or the other, not both).
//
// Threads and lifetimes:
// - One owner thread calls the operations (construction, `add_stream_output`, the start, the
//   stop, destruction); none of them may be called from the stream's own handlers, outputs or
//   delegate.
// - A started stream has a capture thread of its own. The start handler, the stop handler and
//   the delegate run there (a handler answering at once, without a capture thread, runs on a
//   thread of its own); samples run on each output's queue. Every handler runs exactly once.
//   An audio stream's handlers and delegate run on threads of the layer; stopping or
//   destroying it joins its sound-server thread, after which no sample reaches a queue.
// - The stream keeps its outputs and their queues while it may deliver to them; the delegate
//   is not kept: it is told only while something else holds it.
// - Destroying a running stream stops it and waits up to 2 s for its capture thread (0.1 s when a
//   stop was asked for before); handlers not yet called are still called once. A
//   capture thread that is still busy after that, on a server that does not answer, ends by
//   itself, and samples it delivers then still reach the outputs, which it keeps until then.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "os/dispatch/dispatch.h"
#include "os/posix/event_fd.h"
#include "os/sck/audio_session.h"
#include "os/sck/capture_session.h"
#include "os/sck/content_filter.h"
#include "os/sck/error.h"
#include "os/sck/stream_configuration.h"
#include "os/sck/stream_delegate.h"
#include "os/sck/stream_output.h"

namespace os::sck {

class Stream {
  public:
    using CompletionHandler = std::function<void(std::optional<Error> error)>;

    Stream(ContentFilter filter, StreamConfiguration configuration,
           std::shared_ptr<StreamDelegate> delegate);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Adds an output whose samples of `type` are delivered on `queue` (a serial queue). False,
    // with the reason in `error` when it is given, for a missing output or queue, for a type
    // this stream does not produce (audio needs a configuration that captures it, at a rate
    // and channel count the sound server can record, and no screen output beside it), or
    // while the stream runs.
    bool add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type,
                           dispatch::QueueRef queue, std::optional<Error>* error);

    // Starts capturing; `handler` gets none once frames are on their way, or the reason they
    // cannot be.
    void start_capture(CompletionHandler handler);
    // Stops capturing; `handler` gets none once the capture thread has let go of the X server
    // (samples already handed to the queues may still run after it), or an error when the
    // stream is not running.
    void stop_capture(CompletionHandler handler);

  private:
    struct Shared {
        std::mutex mutex;
        bool running = false;
        CompletionHandler stop_handler;
        std::atomic<bool> stop{false};
        dispatch::Semaphore finished{0};  // signalled once per capture thread, as it ends
        posix::EventFd wake;
    };

    std::optional<Error> check_configuration() const;
    std::optional<Error> check_audio_output() const;
    void start_audio(CompletionHandler handler);
    void stop_audio(CompletionHandler handler);
    static void capture(std::shared_ptr<Shared> shared, CaptureSettings settings,
                        std::vector<SampleTarget> targets, std::weak_ptr<StreamDelegate> delegate,
                        CompletionHandler started);
    void let_go_of_thread(std::chrono::nanoseconds wait);

    ContentFilter filter_;
    StreamConfiguration configuration_;
    std::weak_ptr<StreamDelegate> delegate_;
    std::vector<SampleTarget> outputs_;
    std::vector<SampleTarget> audio_outputs_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    std::unique_ptr<AudioSession> audio_;
};

}  // namespace os::sck
