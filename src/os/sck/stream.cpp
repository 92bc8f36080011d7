/*
 * Runs one capture of a display, either as a screen stream on a capture thread of its own or as an
 * audio stream through an AudioSession, never both at once. The owner thread adds outputs, then
 * starts and stops the stream. The running and stop flags, the pending stop handler, the wake
 * descriptor and the finished semaphore live in a Shared block that the capture thread holds by
 * shared_ptr, so it can outlive the Stream. A screen stop sets stop, signals wake and hands its
 * handler to the capture thread, which clears running, answers the handler and signals finished as
 * it ends.
 */
#include "os/sck/stream.h"

#include <pthread.h>

#include <algorithm>

#include "os/sck/completion.h"

namespace os::sck {

namespace {

// Upper bound for queue_depth in check_configuration; the error text there quotes the same 8.
constexpr int max_queue_depth = 8;
// Used when the minimum frame interval is invalid or not positive: 1'000'000'000 / 60 = 16'666'666
// ns, about 60 frames a second.
constexpr std::chrono::nanoseconds default_frame_interval{1'000'000'000 / 60};
// How long the destructor waits for a capture thread that it stops itself; ending_wait is for a
// thread whose stop was asked earlier.
constexpr std::chrono::seconds destroy_wait{2};
constexpr std::chrono::milliseconds ending_wait{100};
// What the sound server records at most.
constexpr uint32_t max_sample_rate = 384000;
// check_audio_output refuses a channel count of 0 or above this.
constexpr uint32_t max_channels = 32;

// Answers on a layer thread rather than the caller's, so start and stop never call their handler
// before they return, even for an immediate error.
void answer_later(Stream::CompletionHandler handler, Error error) {
    run_on_layer_thread(
        [handler = std::move(handler), error = std::move(error)] { handler(error); });
}

}  // namespace

Stream::Stream(ContentFilter filter, StreamConfiguration configuration,
               std::shared_ptr<StreamDelegate> delegate)
    : filter_(std::move(filter)),
      configuration_(std::move(configuration)),
      delegate_(delegate),
      shared_(std::make_shared<Shared>()) {}

Stream::~Stream() {
    // The audio session, if any, is destroyed before the screen capture thread is dealt with.
    audio_.reset();
    // A stop asked for earlier has had its own wait: its thread is done or stuck.
    bool stopping_now = !shared_->stop.exchange(true);
    // Wakes a capture thread blocked in poll so it sees stop without waiting for the X server.
    shared_->wake.signal();
    let_go_of_thread(stopping_now ? destroy_wait : ending_wait);
}

// Joins the capture thread if it signals finished within wait, otherwise detaches it; the thread
// holds its own shared_ptr to Shared, so its state stays alive after detaching. Called from the
// capture thread itself, it always detaches, since a thread cannot join itself.
void Stream::let_go_of_thread(std::chrono::nanoseconds wait) {
    if (!thread_.joinable()) {
        return;
    }
    if (std::this_thread::get_id() != thread_.get_id() && shared_->finished.wait_for(wait)) {
        thread_.join();
    } else {
        // Stuck on an unresponsive server: it ends by itself, keeping what it uses.
        thread_.detach();
    }
}

bool Stream::add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type,
                               dispatch::QueueRef queue, std::optional<Error>* error) {
    // Writes the reason only when the caller gave somewhere to put it, and returns false so each
    // check can return it directly.
    auto fail = [&](const char* reason) {
        if (error != nullptr) {
            *error = Error(ErrorCode::invalid_parameter, reason);
        }
        return false;
    };
    if (!output || !queue) {
        return fail("an output needs an object and a queue");
    }
    if (type != OutputType::screen && type != OutputType::audio) {
        return fail("this stream delivers screen and audio samples only");
    }
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        // Read under the mutex because the capture thread clears running on its way out.
        if (shared_->running) {
            return fail("outputs cannot be added while the stream runs");
        }
    }
    if (type == OutputType::audio) {
        if (auto refused = check_audio_output()) {
            if (error != nullptr) {
                *error = *refused;
            }
            return false;
        }
        audio_outputs_.push_back(SampleTarget{std::move(output), std::move(queue)});
        return true;
    }
    // The converse check, a screen output already present, is made in check_audio_output.
    if (!audio_outputs_.empty()) {
        return fail("a stream here delivers screen or audio samples, not both");
    }
    outputs_.push_back(SampleTarget{std::move(output), std::move(queue)});
    return true;
}

std::optional<Error> Stream::check_audio_output() const {
    const StreamConfiguration& c = configuration_;
    if (!c.captures_audio()) {
        return Error(ErrorCode::invalid_parameter, "the configuration does not capture audio");
    }
    if (!outputs_.empty()) {
        return Error(ErrorCode::invalid_parameter,
                     "a stream here delivers screen or audio samples, not both");
    }
    // Example: 48000 Hz with 2 channels passes; 0 Hz, 400000 Hz or 33 channels are refused, with
    // the rate and count in the message.
    if (c.sample_rate() == 0 || c.sample_rate() > max_sample_rate || c.channel_count() == 0 ||
        c.channel_count() > max_channels) {
        return Error(ErrorCode::invalid_parameter,
                     "the sound server cannot record " + std::to_string(c.sample_rate()) +
                         " Hz with " + std::to_string(c.channel_count()) + " channels");
    }
    return std::nullopt;
}

std::optional<Error> Stream::check_configuration() const {
    const x11::Monitor& monitor = filter_.display().monitor();
    const StreamConfiguration& c = configuration_;
    if (c.pixel_format() != media::pixel_format_32bgra) {
        return Error(ErrorCode::invalid_parameter, "only 32-bit BGRA frames can be produced");
    }
    // A width or height of 0 means the display's own size: on a 1920x1080 monitor, 0x1080 passes
    // and 1280x720 fails.
    if ((c.width() != 0 && c.width() != monitor.width) ||
        (c.height() != 0 && c.height() != monitor.height)) {
        return Error(ErrorCode::invalid_parameter, "frames come at the display's own size (" +
                                                       std::to_string(monitor.width) + "x" +
                                                       std::to_string(monitor.height) + ") only");
    }
    if (c.queue_depth() < 1 || c.queue_depth() > max_queue_depth) {
        return Error(ErrorCode::invalid_parameter, "the queue depth must be 1 to 8");
    }
    // The capture thread polls this descriptor to learn of a stop; without it a stop on a still
    // screen would wait until the X server sent something.
    if (!shared_->wake.valid()) {
        return Error(ErrorCode::failed_to_start, "no descriptor for the capture thread's wake-up");
    }
    return std::nullopt;
}

void Stream::start_capture(CompletionHandler handler) {
    // Audio outputs make this an audio stream, so the start takes the sound-server path.
    if (!audio_outputs_.empty()) {
        start_audio(std::move(handler));
        return;
    }
    // The mutex is held for the whole start, so the running check, the settings and the new thread
    // form one step.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->running) {
        answer_later(std::move(handler), Error(ErrorCode::already_started, "already capturing"));
        return;
    }
    if (auto error = check_configuration()) {
        answer_later(std::move(handler), *error);
        return;
    }
    if (thread_.joinable()) {
        thread_.join();  // the previous capture has ended: it cleared `running` on its way out
        // Takes the old thread's finished signal with a zero wait, so a later let_go_of_thread
        // waits for the new thread's signal, not this one.
        shared_->finished.wait_for(std::chrono::nanoseconds(0));  // and said so
    }
    CaptureSettings settings;
    settings.x_display = filter_.display().x_display();
    settings.monitor = filter_.display().monitor();
    settings.width = configuration_.width();
    settings.height = configuration_.height();
    settings.queue_depth = configuration_.queue_depth();
    media::Time interval = configuration_.minimum_frame_interval();
    settings.frame_interval =
        interval.valid() && interval.value > 0 ? interval.to_duration() : default_frame_interval;
    settings.shows_cursor = configuration_.shows_cursor();

    // Reset before the thread starts so that a stop from an earlier run does not end this one at
    // once; clearing wake drops a leftover signal for the same reason.
    shared_->running = true;
    shared_->stop = false;
    shared_->wake.clear();
    // The thread gets its own copies of the output list, a weak delegate and a shared_ptr to
    // Shared, so nothing it uses depends on this Stream living.
    thread_ = std::thread(&Stream::capture, shared_, std::move(settings), outputs_, delegate_,
                          std::move(handler));
    pthread_setname_np(thread_.native_handle(), "sck.capture");
}

void Stream::start_audio(CompletionHandler handler) {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->running) {
            answer_later(std::move(handler),
                         Error(ErrorCode::already_started, "already capturing"));
            return;
        }
        shared_->running = true;
        shared_->stop = false;
    }
    audio_.reset();  // a session that ended by itself, its thread still to be joined
    AudioSettings settings{configuration_.sample_rate(),
                           static_cast<uint16_t>(configuration_.channel_count())};
    audio_ =
        std::make_unique<AudioSession>(settings, audio_outputs_, delegate_, [shared = shared_] {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->running = false;
        });
    audio_->start(std::move(handler));
}

void Stream::stop_audio(CompletionHandler handler) {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        // A stop already under way counts as not started, so a second stop gets not_started.
        if (!shared_->running || shared_->stop) {
            answer_later(std::move(handler),
                         Error(ErrorCode::not_started, "the stream is not capturing"));
            return;
        }
        shared_->stop = true;
    }
    audio_->stop();  // joins the sound-server thread, which may be ending by itself meanwhile
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->running = false;
    }
    // Success is answered on a layer thread once the session has stopped.
    run_on_layer_thread([handler = std::move(handler)] { handler(std::nullopt); });
}

void Stream::stop_capture(CompletionHandler handler) {
    if (!audio_outputs_.empty()) {
        stop_audio(std::move(handler));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        // Only a running stream with no stop pending keeps the handler, which the capture thread
        // calls once it has let go of the X server; any other case, including a second stop, gets
        // not_started.
        if (shared_->running && !shared_->stop) {
            shared_->stop_handler = std::move(handler);
            shared_->stop = true;
            shared_->wake.signal();
            return;
        }
    }
    answer_later(std::move(handler), Error(ErrorCode::not_started, "the stream is not capturing"));
}

void Stream::capture(std::shared_ptr<Shared> shared, CaptureSettings settings,
                     std::vector<SampleTarget> targets, std::weak_ptr<StreamDelegate> delegate,
                     CompletionHandler started) {
    std::optional<Error> error;
    bool opened = false;
    {
        // The session is scoped so that its X resources are freed before any handler or the
        // delegate learns that the capture ended.
        CaptureSession session(std::move(settings), std::move(targets));
        error = session.open();
        opened = !error;
        if (opened) {
            started(std::nullopt);
            // Drops the handler and what it captured once it has answered; the !opened branch
            // below is the only other place it could run.
            started = nullptr;
            error = session.run(shared->stop, shared->wake.fd());
        }
    }  // the session has let go of the X server here
    CompletionHandler stop_handler;
    bool asked_to_stop = false;
    {
        // running, stop_handler and stop are read together, so a stop_capture racing with the end
        // either hands its handler over here or sees running false and answers not_started itself.
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->running = false;
        stop_handler = std::move(shared->stop_handler);
        asked_to_stop = shared->stop;
    }
    if (!opened) {
        started(error);
    } else if (error && !asked_to_stop) {
        if (auto told = delegate.lock()) {
            told->did_stop_with_error(error);
        }
    }
    if (stop_handler) {
        stop_handler(std::nullopt);
    }
    // Signalled last, after every handler has run, so a destructor waiting on it knows that
    // nothing more will be called.
    shared->finished.signal();
}

}  // namespace os::sck
