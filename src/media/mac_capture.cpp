/*
 * Captures one display through a ScreenCaptureKit stream as 32-bit BGRA frames and hands them to
 * the agent thread through a one-frame mailbox. `initialize` gets the shareable content, builds
 * the filter and configuration, adds the output on a serial queue and starts the stream. On that
 * queue, VTLCaptureOutput copies each complete frame into memory from the spare pool and pushes it
 * into the Impl, replacing a frame not yet taken. The agent thread takes frames with
 * `capture_frame` or waits with `wait_for_frame`, and returns their memory with `recycle_frame`.
 * `shutdown` stops the stream, clears the output's owner and drains the queue before the state is
 * freed.
 */
#include "media/mac_capture.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <new>
#include <thread>

#include "media/completion_answer.h"
#include "media/monitor_enumerator.h"
#include "os/cg/capture_access.h"
#include "os/cg/display.h"
#include "os/media/time.h"
#include "os/sck/content_filter.h"
#include "os/sck/frame_info.h"
#include "os/sck/shareable_content.h"
#include "os/sck/stream_configuration.h"

namespace {

using namespace std::chrono_literals;

// Each wait bounds one completion callback. When the content does not arrive in time the answer
// counts as empty, and when the start does not answer in time it counts as no error.
constexpr auto content_wait = 10s;
constexpr auto start_wait = 10s;
// Bounds `stop_stream`; after it, shutdown and pause go on whether or not the stop answered.
constexpr auto stop_wait = 5s;
constexpr int queue_depth = 5;

// Content and error travel through one answer so the failure message can give the error's text, or
// "timeout" when there is none.
struct ContentResult {
    std::shared_ptr<os::sck::ShareableContent> content;
    std::optional<os::sck::Error> error;
};

// Only logs: `initialize` goes on whatever the answer is.
void check_permission() {
    if (os::cg::preflight_screen_capture_access()) {
        return;
    }
    spdlog::warn("Screen Recording permission not granted; requesting...");
    os::cg::request_screen_capture_access();
    // Read again after the request so the error is logged only when access is still missing.
    if (!os::cg::preflight_screen_capture_access()) {
        // clang-format off
        spdlog::error("Screen Recording permission denied. Grant it in System Settings > Privacy & Security > Screen Recording.");
        // clang-format on
    }
}

std::string describe(const std::optional<os::sck::Error>& error, const char* otherwise) {
    return error ? error->localized_description() : otherwise;
}

// Unlocks a pixel buffer's base address on every way out of the scope that locked it.
class ReadLock {
  public:
    explicit ReadLock(os::media::PixelBuffer& buffer) : buffer_(buffer) {
        buffer_.lock_base_address(os::media::lock_read_only);
    }
    ~ReadLock() { buffer_.unlock_base_address(os::media::lock_read_only); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

  private:
    os::media::PixelBuffer& buffer_;
};

}  // namespace

MacCapture::MacCapture() = default;

MacCapture::~MacCapture() {
    MacCapture::shutdown();
}

bool MacCapture::initialize(uint32_t monitor_index) {
    if (impl_) {
        shutdown();  // a running stream would otherwise outlive the state it delivers to
    }
    check_permission();

    // The state and the output's owner exist before the stream, so the first sample already has
    // somewhere to go.
    impl_ = std::make_unique<Impl>();
    impl_->queue = os::dispatch::make_serial_queue("com.vantrel.capture");
    impl_->output = std::make_shared<VTLCaptureOutput>();
    impl_->output->set_owner(impl_.get());

    auto content_answer = std::make_shared<CompletionAnswer<ContentResult>>();
    os::sck::ShareableContent::get_shareable_content(
        [content_answer](std::shared_ptr<os::sck::ShareableContent> content,
                         std::optional<os::sck::Error> error) {
            content_answer->give(ContentResult{std::move(content), std::move(error)});
        });
    content_answer->wait_for(content_wait);
    ContentResult result = content_answer->take().value_or(ContentResult{});
    if (!result.content || result.content->displays().empty()) {
        spdlog::error("ScreenCaptureKit: no displays available ({})",
                      describe(result.error, "timeout"));
        // On this and the later failures `impl_` stays with its queue and output; `shutdown` or
        // the next `initialize` releases it.
        return false;
    }

    const auto& displays = result.content->displays();
    // An index past the list falls back to the first display. For example, index 3 with two
    // displays gives display 0, and the log then names 0.
    uint32_t index = monitor_index < displays.size() ? monitor_index : 0;
    const os::sck::Display& display = displays[index];
    // The configuration below asks for the size read here, so frames come at the display's pixel
    // size.
    display_pixel_size(display.display_id(), width_, height_);

    os::sck::ContentFilter filter(display);  // the whole display, no window left out

    os::sck::StreamConfiguration configuration;
    configuration.set_width(width_);
    configuration.set_height(height_);
    configuration.set_pixel_format(os::media::pixel_format_32bgra);
    configuration.set_shows_cursor(true);
    configuration.set_queue_depth(queue_depth);
    // A minimum interval of 1/60 s asks for at most 60 frames a second.
    configuration.set_minimum_frame_interval(os::media::make_time(1, 60));
    configuration.set_color_space_name(os::cg::color_space_srgb);

    impl_->stream = std::make_shared<os::sck::Stream>(filter, configuration, impl_->output);
    std::optional<os::sck::Error> add_error;
    if (!impl_->stream->add_stream_output(impl_->output, os::sck::OutputType::screen, impl_->queue,
                                          &add_error)) {
        spdlog::error("ScreenCaptureKit addStreamOutput failed: {}",
                      describe(add_error, "unknown"));
        return false;
    }

    auto start_answer = std::make_shared<CompletionAnswer<std::optional<os::sck::Error>>>();
    impl_->stream->start_capture([start_answer](std::optional<os::sck::Error> error) {
        start_answer->give(std::move(error));
    });
    start_answer->wait_for(start_wait);
    std::optional<os::sck::Error> start_error = start_answer->take().value_or(std::nullopt);
    if (start_error) {
        spdlog::error("ScreenCaptureKit startCapture failed: {}",
                      start_error->localized_description());
        return false;
    }
    // Also when the start did not answer in time: the stream may still come up.
    spdlog::info("ScreenCaptureKit capture started: display {} {}x{}", index, width_, height_);
    return true;
}

// The old stream is fully stopped first. On failure no capture runs, and `impl_` holds only the
// failed attempt's state.
bool MacCapture::switch_monitor(uint32_t monitor_index) {
    shutdown();
    return initialize(monitor_index);
}

void MacCapture::shutdown() {
    if (!impl_) {
        return;
    }
    if (impl_->stream) {
        impl_->stop_stream();
        impl_->stream.reset();
    }
    // End delivery before anything is freed: a sample callback that is running or queued
    // finishes before the state goes away.
    impl_->output->set_owner(nullptr);
    // An empty block run synchronously on the serial queue returns only after every block queued
    // before it, including a running sample callback.
    os::dispatch::sync(impl_->queue, [] {});
    impl_->output.reset();
    impl_.reset();
}

// The stream object is kept so `resume` can start it again, and `paused` keeps a second call from
// stopping it twice.
void MacCapture::pause() {
    if (!impl_ || !impl_->stream || impl_->paused) {
        return;
    }
    impl_->stop_stream();
    impl_->paused = true;
}

// Not waited for: the agent thread goes on with the frames it has, and the stream's first
// frame, which shows the screen even when it is still, follows once the capture is up.
void MacCapture::resume() {
    // `paused` is only ever set while a stream exists, and a new state starts unpaused, so
    // `impl_->stream` is present past this check.
    if (!impl_ || !impl_->paused) {
        return;
    }
    // Cleared before the start answers, so a start that fails still leaves the capture unpaused,
    // with only the log to show it.
    impl_->paused = false;
    impl_->stream->start_capture([](std::optional<os::sck::Error> error) {
        if (error) {
            spdlog::error("ScreenCaptureKit startCapture failed: {}",
                          error->localized_description());
        }
    });
}

// The semaphore is shared with the callback, so an answer arriving after `stop_wait` has run out
// still signals a live object.
void MacCapture::Impl::stop_stream() const {
    auto stopped = std::make_shared<os::dispatch::Semaphore>(0);
    stream->stop_capture([stopped](std::optional<os::sck::Error>) { stopped->signal(); });
    stopped->wait_for(stop_wait);
}

std::optional<CapturedFrame> MacCapture::capture_frame() {
    if (!impl_) {
        return std::nullopt;
    }
    return impl_->take();
}

bool MacCapture::wait_for_frame(std::chrono::steady_clock::time_point deadline) {
    if (!impl_) {
        std::this_thread::sleep_until(deadline);  // no frames will come; the caller keeps pace
        return false;
    }
    return impl_->wait_until(deadline);
}

// Only the pixel memory goes back; without a state it is freed along with `frame`.
void MacCapture::recycle_frame(CapturedFrame frame) {
    if (impl_) {
        impl_->recycle(std::move(frame.data));
    }
}

// Only a frame never taken is replaced. Its memory joins the spare pool when there is room (fewer
// than `max_spare` buffers), so a later copy can reuse its capacity.
void MacCapture::Impl::push(CapturedFrame frame) {
    std::vector<uint8_t> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (latest && has_new) {
            replaced = std::move(latest->data);
        }
        latest = std::move(frame);
        has_new = true;
        if (replaced.capacity() > 0 && spare.size() < max_spare) {
            spare.push_back(std::move(replaced));
        }
    }
    // Notified after the lock is released, so a woken waiter does not block on the mutex straight
    // away.
    arrived.notify_all();
    // A replaced frame that is not kept is freed here, outside the lock.
}

// Each pushed frame is taken at most once: `has_new` clears here and `latest` is left empty.
std::optional<CapturedFrame> MacCapture::Impl::take() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!has_new || !latest) {
        return std::nullopt;
    }
    has_new = false;
    std::optional<CapturedFrame> frame = std::move(latest);
    latest.reset();
    return frame;
}

bool MacCapture::Impl::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate guards against spurious wakeups and returns true at once when a frame is
    // already waiting; false means the deadline passed with none.
    return arrived.wait_until(lock, deadline, [this] { return has_new && latest.has_value(); });
}

// Returns an empty vector when the pool is empty, and the caller's assign then allocates.
std::vector<uint8_t> MacCapture::Impl::spare_memory() {
    std::lock_guard<std::mutex> lock(mutex);
    if (spare.empty()) {
        return {};
    }
    std::vector<uint8_t> memory = std::move(spare.back());
    spare.pop_back();
    return memory;
}

// Memory without capacity is not worth keeping, and a full pool drops the buffer.
void MacCapture::Impl::recycle(std::vector<uint8_t> memory) {
    std::lock_guard<std::mutex> lock(mutex);
    if (memory.capacity() > 0 && spare.size() < max_spare) {
        spare.push_back(std::move(memory));
    }
    // Memory not kept goes with `memory`, after the lock has been released.
}

void VTLCaptureOutput::did_output_sample_buffer(const os::media::SampleBufferRef& sample,
                                                os::sck::OutputType type) {
    // Read before any check or copy so that the stamp is the arrival time.
    const int64_t arrival_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
    if (type != os::sck::OutputType::screen) {
        return;
    }
    MacCapture::Impl* owner = owner_.load();
    if (owner == nullptr || !sample || !sample->is_valid()) {
        return;
    }
    // Only complete frames carry a new picture; a missing status counts as complete.
    if (const auto* attachments = sample->sample_attachments_array(false);
        attachments != nullptr && !attachments->empty()) {
        const auto& info = attachments->front();
        auto status = info.find(os::sck::frame_info_status);
        if (status != info.end() && status->second != 0) {
            return;
        }
    }
    const os::media::PixelBufferRef& image = sample->image_buffer();
    if (!image) {
        return;
    }
    // The base address is valid only while the buffer is locked, and the lock lasts until the copy
    // has ended.
    ReadLock lock(*image);
    const uint8_t* base = image->base_address();
    size_t bytes_per_row = image->bytes_per_row();
    size_t width = image->width();
    size_t height = image->height();
    if (base == nullptr || width == 0 || height == 0) {
        return;
    }
    try {
        CapturedFrame frame;
        frame.width = static_cast<uint32_t>(width);
        frame.height = static_cast<uint32_t>(height);
        // Rows may be longer than width times four, so the copy takes `bytes_per_row * height`
        // bytes. For example, 7808-byte rows at a width of 1920 (7680 bytes of pixels) carry 128
        // padding bytes each, and the stride tells the reader to skip them.
        frame.stride = static_cast<uint32_t>(bytes_per_row);
        frame.capture_time_us = arrival_us;
        // Reused memory keeps its capacity, so assign copies without allocating when the pool held
        // a large enough buffer.
        frame.data = owner->spare_memory();
        frame.data.assign(base, base + bytes_per_row * height);
        owner->push(std::move(frame));
    } catch (const std::bad_alloc&) {
        // No memory for the copy: this frame is dropped and the mailbox keeps what it has.
    }
}

// Only logged: the capture's state is left as it is.
void VTLCaptureOutput::did_stop_with_error(const std::optional<os::sck::Error>& error) {
    spdlog::error("ScreenCaptureKit stream stopped: {}", describe(error, "unknown"));
}
