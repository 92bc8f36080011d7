#pragma once

// Records what the sound server plays: the monitor source of its default sink, as 32-bit
// float samples in the machine's byte order, handed on in fragments of a fixed length.
//
// Threads: the owner thread starts, stops and destroys the recorder. Every event runs on the
// connection's loop thread, one after another; an event must not stop or destroy the recorder.
// Once `stop` has returned no event runs any more.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/pulse/connection.h"

struct pa_stream;

namespace os::pulse {

class Recorder {
  public:
    struct Format {
        uint32_t sample_rate = 48000;
        uint16_t channels = 2;
        uint32_t fragment_frames = 480;  // frames per `fragment` event
    };
    struct Events {
        // Recording has begun.
        std::function<void()> ready;
        // The connection or the recording failed, before or after `ready`; nothing follows.
        std::function<void(const std::string& reason)> failed;
        // `fragment_frames` frames of interleaved samples, valid during the call.
        std::function<void(const float* samples, uint32_t frames)> fragment;
    };

    Recorder(Format format, Events events);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Connects and begins recording without waiting; an early failure is reported through
    // `failed` on the loop thread all the same, or here (on the caller's thread) when not even
    // the loop can be started.
    void start();
    // Ends recording and joins the loop thread.
    void stop();

  private:
    struct StreamDeleter {
        void operator()(pa_stream* stream) const;
    };

    void on_connection(Connection::State state, const std::string& reason);
    void open_stream();
    void fail(const std::string& reason);
    static void on_stream_state(pa_stream* stream, void* self);
    static void on_read(pa_stream* stream, size_t bytes, void* self);
    void take(const void* data, size_t bytes);

    Format format_;
    Events events_;
    std::unique_ptr<Connection> connection_;
    std::unique_ptr<pa_stream, StreamDeleter> stream_;
    // The loop thread's own.
    bool failed_ = false;
    std::vector<float> pending_;  // interleaved samples short of one fragment
};

}  // namespace os::pulse
