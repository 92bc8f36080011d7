#pragma once

// The audio side of a started stream: records the sound server's default sink monitor and
// hands every fragment of about 10 ms to the stream's audio outputs as a sample, on each
// output's queue, as the platform delivers them: a stream description and one buffer per
// channel (planar 32-bit float).
//
// The sound server's failures map onto the stream's: one before recording has begun is the
// start's error; one after it (the server lost) is told to the delegate. The platform can leave
// the capturing process's own sound out; a monitor source cannot, so a stream here records the
// process's sound too, whatever its configuration says.
//
// Threads: the stream's owner thread starts and stops the session; the handlers and the
// delegate run on threads of the layer, samples on the outputs' queues.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "os/pulse/recorder.h"
#include "os/sck/capture_session.h"
#include "os/sck/error.h"
#include "os/sck/stream_delegate.h"

namespace os::sck {

struct AudioSettings {
    uint32_t sample_rate = 48000;
    uint16_t channels = 2;
};

class AudioSession {
  public:
    using Handler = std::function<void(std::optional<Error> error)>;

    // `ended` runs once when recording ends by itself (it failed), on the loop's thread.
    AudioSession(AudioSettings settings, std::vector<SampleTarget> targets,
                 std::weak_ptr<StreamDelegate> delegate, std::function<void()> ended);
    ~AudioSession();
    AudioSession(const AudioSession&) = delete;
    AudioSession& operator=(const AudioSession&) = delete;

    // `started` gets none once recording has begun, or the reason it cannot.
    void start(Handler started);
    // Ends recording: no sample is handed to a queue once it returns (samples already there
    // may still run).
    void stop();

  private:
    void deliver(const float* samples, uint32_t frames);
    void failed(const std::string& reason);
    // Gives the start its one answer, unless it has had it.
    void answer_start(std::optional<Error> error);

    AudioSettings settings_;
    std::vector<SampleTarget> targets_;
    std::weak_ptr<StreamDelegate> delegate_;
    std::function<void()> ended_;
    // The loop thread's own while it runs; the owner thread's before and after.
    Handler started_;
    bool ready_ = false;
    // Samples handed to the queues and not yet taken, bounded: a queue that falls behind
    // loses the newest ones, as the platform's does.
    std::shared_ptr<std::atomic<int>> in_flight_ = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<pulse::Recorder> recorder_;
};

}  // namespace os::sck
