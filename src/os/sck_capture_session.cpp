#include "os/sck_capture_session.h"

#include <X11/Xlib.h>
#include <poll.h>

#include "os/media_sample_buffer.h"
#include "os/sck_frame_info.h"
#include "os/x11_connection.h"
#include "os/x11_cursor_overlay.h"
#include "os/x11_damage_tracker.h"
#include "os/x11_shm_pool.h"

#if defined(__SANITIZE_THREAD__)
// libX11 1.8 releases the display lock once more on the way out of a request during which the
// server went away (its I/O error path has already released it). The connection belongs to one
// thread, so nothing else can hold that lock, but ThreadSanitizer reports the second release.
extern "C" const char* __tsan_default_suppressions() {
    return "mutex:libX11.so.6\n"
           "mutex:libXext.so.6\n"
           "mutex:libXfixes.so.3\n"
           "mutex:libXdamage.so.1\n"
           "mutex:libXi.so.6\n"
           "mutex:libXrandr.so.2\n";
}
#endif

namespace os::sck {

namespace {

using Clock = std::chrono::steady_clock;

Error lost_error() {
    return Error(ErrorCode::connection_lost, "the connection to the X server was lost");
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

media::AttachmentsArray frame_info(FrameStatus status, int64_t display_time) {
    return {media::AttachmentDictionary{{frame_info_status, static_cast<int64_t>(status)},
                                        {frame_info_display_time, display_time}}};
}

}  // namespace

CaptureSession::CaptureSession(CaptureSettings settings, std::vector<SampleTarget> targets)
    : settings_(std::move(settings)), targets_(std::move(targets)) {
    const x11::Monitor& m = settings_.monitor;
    area_ = x11::Area{m.root_x, m.root_y, static_cast<int>(m.width), static_cast<int>(m.height)};
}

// The members go in reverse order: cursor, damage and images before the connection.
CaptureSession::~CaptureSession() = default;

std::optional<Error> CaptureSession::open() {
    connection_ = x11::Connection::open(settings_.x_display);
    if (!connection_) {
        return Error(ErrorCode::no_display, "cannot open X display " + settings_.x_display);
    }
    Display* display = connection_->get();
    if (settings_.monitor.screen >= ScreenCount(display)) {
        return Error(ErrorCode::failed_to_start, "the display's X screen is gone");
    }
    root_ = RootWindow(display, settings_.monitor.screen);
    std::string reason;
    pool_ =
        x11::ShmImagePool::create(*connection_, settings_.monitor.screen, settings_.monitor.width,
                                  settings_.monitor.height, settings_.queue_depth, &reason);
    if (pool_) {
        damage_ = x11::DamageTracker::create(*connection_, root_, area_, &reason);
    }
    if (damage_ && settings_.shows_cursor) {
        cursor_ = x11::CursorOverlay::create(*connection_, root_, &reason);
    }
    if (!pool_ || !damage_ || (settings_.shows_cursor && !cursor_)) {
        return Error(ErrorCode::failed_to_start, reason);
    }
    XSync(display, False);
    if (connection_->lost()) {
        return lost_error();
    }
    return std::nullopt;
}

std::optional<Error> CaptureSession::run(const std::atomic<bool>& stop, int wake_fd) {
    auto due = Clock::now();  // the first frame shows the screen as it is at once
    bool still = false;       // an idle sample has said that nothing changes
    for (;;) {
        drain_events();
        if (connection_->lost()) {
            return lost_error();
        }
        if (stop.load()) {
            return std::nullopt;
        }
        bool news = first_frame_ || damage_->pending() || (cursor_ && cursor_->pending());
        auto now = Clock::now();
        if (!news && still) {
            wait(wake_fd, std::nullopt);  // a still screen costs nothing until it changes
            continue;
        }
        if (now < due) {
            wait(wake_fd, due - now);
            continue;
        }
        // Keep the pace of the grid; after a pause, start a new one from now.
        due += settings_.frame_interval;
        if (due <= now) {
            due = now + settings_.frame_interval;
        }
        int slot = news ? pool_->acquire() : -1;
        if (news && slot < 0) {
            continue;  // every image is out: the change waits for the next interval
        }
        if (news && changed_since_last_frame()) {
            if (auto error = deliver_frame(slot)) {
                return error;
            }
            still = false;
            continue;
        }
        if (slot >= 0) {
            pool_->release(slot);
        }
        if (!still) {
            deliver(nullptr, FrameStatus::idle);
            still = true;
        }
    }
}

void CaptureSession::drain_events() {
    Display* display = connection_->get();
    while (!connection_->lost() && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (!damage_->handle_event(event) && cursor_) {
            cursor_->handle_event(event);
        }
    }
}

void CaptureSession::wait(int wake_fd, std::optional<std::chrono::nanoseconds> timeout) {
    pollfd fds[2] = {{connection_->fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int ms = -1;
    if (timeout) {
        // Rounded up, so the wait never ends before the deadline.
        ms = static_cast<int>((timeout->count() + 999'999) / 1'000'000);
    }
    poll(fds, 2, ms);
}

bool CaptureSession::changed_since_last_frame() {
    // Both are asked, so each forgets what it has reported.
    bool drawn = damage_->take();
    bool pointer = cursor_ && cursor_->refresh(area_);
    bool first = first_frame_;
    first_frame_ = false;
    return first || drawn || pointer;
}

std::optional<Error> CaptureSession::deliver_frame(int slot) {
    if (!pool_->fill(slot, root_, area_.x, area_.y)) {
        pool_->release(slot);
        if (connection_->lost()) {
            return lost_error();
        }
        return Error(ErrorCode::capture_failed, "the X server did not hand out the screen");
    }
    if (cursor_) {
        cursor_->draw(pool_->pixels(slot), pool_->bytes_per_row(), area_);
    }
    deliver(pool_->hand_out(slot), FrameStatus::complete);
    return std::nullopt;
}

void CaptureSession::deliver(media::PixelBufferRef image, FrameStatus status) {
    int64_t time = now_ns();
    auto sample = media::SampleBuffer::create(std::move(image), frame_info(status, time),
                                              media::make_time(time, 1'000'000'000));
    for (const auto& target : targets_) {
        target.queue->async([output = target.output, sample] {
            output->did_output_sample_buffer(sample, OutputType::screen);
        });
    }
}

}  // namespace os::sck
