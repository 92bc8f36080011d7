/*
 * Captures the default sink's monitor over a Connection. `start` connects, and on_connection opens
 * a float32 record stream once the connection is ready. on_read drains the stream into `take`,
 * which cuts the samples into fixed fragments handed to the events. Every failure path goes
 * through `fail`, which reports only the first; `failed_` and `pending_` are touched only from
 * loop-thread callbacks.
 */
#include "os/pulse/recorder.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>

#include <cstring>

namespace os::pulse {

namespace {

// The default sink's monitor, whatever sink is the default when recording begins.
constexpr const char* default_monitor = "@DEFAULT_MONITOR@";

}  // namespace

void Recorder::StreamDeleter::operator()(pa_stream* stream) const {
    // Callbacks are cleared before the disconnect so that it cannot call into the recorder.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

Recorder::Recorder(Format format, Events events) : format_(format), events_(std::move(events)) {}

Recorder::~Recorder() {
    stop();
}

void Recorder::start() {
    connection_ = std::make_unique<Connection>("Vantrel audio");
    std::string error;
    bool connecting =
        connection_->connect([this](Connection::State state,
                                    const std::string& reason) { on_connection(state, reason); },
                             &error);
    if (!connecting) {
        connection_.reset();
        // Here the loop never started, so this failure is reported on the caller's thread.
        fail(error);
    }
}

void Recorder::stop() {
    if (!connection_) {
        return;
    }
    connection_->close();  // joins the loop thread: no event after this
    // The stream goes before the connection that owns its context.
    stream_.reset();
    connection_.reset();
}

void Recorder::on_connection(Connection::State state, const std::string& reason) {
    if (state == Connection::State::ready) {
        open_stream();
    } else {
        fail(reason);
    }
}

void Recorder::open_stream() {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, format_.sample_rate,
                        static_cast<uint8_t>(format_.channels)};
    // Combinations libpulse rejects, such as a zero rate or zero channels, fail here before a
    // stream is made.
    if (!pa_sample_spec_valid(&spec)) {
        fail("the sound server cannot record " + std::to_string(format_.sample_rate) + " Hz with " +
             std::to_string(format_.channels) + " channels");
        return;
    }
    stream_.reset(pa_stream_new(connection_->context(), "system audio", &spec, nullptr));
    if (!stream_) {
        fail(connection_->last_error());
        return;
    }
    pa_stream_set_state_callback(stream_.get(), &Recorder::on_stream_state, this);
    pa_stream_set_read_callback(stream_.get(), &Recorder::on_read, this);
    pa_buffer_attr attributes{};
    // -1 leaves these sizes to the server. Only fragsize is chosen: for 480 frames of 2 channels,
    // 480 × 2 × 4 = 3840 bytes, which PA_STREAM_ADJUST_LATENCY asks the server to keep to.
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(-1);
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize =
        static_cast<uint32_t>(format_.fragment_frames * format_.channels * sizeof(float));
    if (pa_stream_connect_record(stream_.get(), default_monitor, &attributes,
                                 PA_STREAM_ADJUST_LATENCY) < 0) {
        fail(connection_->last_error());
    }
}

void Recorder::fail(const std::string& reason) {
    if (failed_) {
        return;
    }
    failed_ = true;
    if (events_.failed) {
        events_.failed(reason);
    }
}

void Recorder::on_stream_state(pa_stream* stream, void* self) {
    auto* recorder = static_cast<Recorder*>(self);
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            // A stream that becomes ready after a failure is not announced.
            if (!recorder->failed_ && recorder->events_.ready) {
                recorder->events_.ready();
            }
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            recorder->fail(recorder->connection_->last_error());
            break;
        default:
            break;
    }
}

void Recorder::on_read(pa_stream* stream, size_t, void* self) {
    auto* recorder = static_cast<Recorder*>(self);
    const void* data = nullptr;
    size_t bytes = 0;
    // Drains everything readable in one call; each successful peek, a gap included, needs its
    // drop.
    while (!recorder->failed_ && pa_stream_readable_size(stream) > 0) {
        if (pa_stream_peek(stream, &data, &bytes) < 0) {
            recorder->fail(recorder->connection_->last_error());
            return;
        }
        if (bytes == 0) {
            return;  // nothing buffered after all
        }
        recorder->take(data, bytes);  // no data with a size: a gap, heard as silence
        pa_stream_drop(stream);
    }
}

void Recorder::take(const void* data, size_t bytes) {
    const size_t count = bytes / sizeof(float);
    const size_t start = pending_.size();
    // New samples are zero-filled first, so a gap (null data) becomes silence of the right length.
    pending_.resize(start + count, 0.0f);
    if (data != nullptr) {
        std::memcpy(pending_.data() + start, data, count * sizeof(float));
    }
    const size_t fragment = size_t(format_.fragment_frames) * format_.channels;
    size_t offset = 0;
    // With fragments of 960 samples, 500 pending plus 2000 new makes 2500: two fragments go out at
    // offsets 0 and 960, and 580 samples wait for the next call.
    while (pending_.size() - offset >= fragment) {
        if (events_.fragment) {
            events_.fragment(pending_.data() + offset, format_.fragment_frames);
        }
        offset += fragment;
    }
    // Erased once after the loop rather than once per fragment.
    pending_.erase(pending_.begin(), pending_.begin() + offset);
}

}  // namespace os::pulse
