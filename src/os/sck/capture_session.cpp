#include "os/sck/capture_session.h"

#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>

#include "os/media/bgra_scaler.h"
#include "os/media/sample_buffer.h"
#include "os/sck/frame_info.h"
#include "os/x11/connection.h"
#include "os/x11/cursor_overlay.h"
#include "os/x11/damage_tracker.h"
#include "os/x11/layout_watcher.h"
#include "os/x11/shm_pool.h"

namespace os::sck {

namespace {

using Clock = std::chrono::steady_clock;

// A warp moves the pointer without any event, and so does any motion on a server without
// XInput 2: while the screen is still, the pointer's place is asked for this often, so such a
// move shows within about it. Each look is a round trip and wakes the thread three times, about
// 0.2 ms of CPU on a virtual machine: four a second keep a still screen's capture under 0.1 % of
// one core.
constexpr std::chrono::milliseconds pointer_look_interval{250};
// How soon a change that found every image out looks for a free one again.
constexpr std::chrono::milliseconds image_wait{1};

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
    : settings_(std::move(settings)),
      targets_(std::move(targets)),
      pacer_(settings_.frame_interval) {
    const x11::Monitor& m = settings_.monitor;
    area_ = x11::Area{m.root_x, m.root_y, static_cast<int>(m.width), static_cast<int>(m.height)};
    if (settings_.width == 0 || settings_.height == 0) {
        settings_.width = m.width;
        settings_.height = m.height;
    }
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
    layout_ = x11::LayoutWatcher::create(*connection_, root_);
    pool_ = x11::ShmImagePool::create(*connection_, settings_.monitor.screen, settings_.width,
                                      settings_.height, settings_.queue_depth, &reason);
    if (pool_) {
        damage_ = x11::DamageTracker::create(*connection_, root_, area_, &reason);
    }
    if (damage_ && settings_.shows_cursor) {
        cursor_ = x11::CursorOverlay::create(*connection_, root_, &reason);
    }
    if (!pool_ || !damage_ || (settings_.shows_cursor && !cursor_)) {
        return Error(ErrorCode::failed_to_start, reason);
    }
    // The display is where the content was read, or where it went while a stopped stream
    // waited to be started again: no notification tells of that.
    std::optional<Error> error;
    follow_display(error);
    if (error) {
        return error;
    }
    XSync(display, False);
    if (connection_->lost()) {
        return lost_error();
    }
    return std::nullopt;
}

std::optional<Error> CaptureSession::run(const std::atomic<bool>& stop, int wake_fd) {
    bool still = false;  // an idle sample has said that nothing changes
    Clock::time_point next_pointer_look;
    for (;;) {
        drain_events();
        if (connection_->lost()) {
            return lost_error();
        }
        if (stop.load()) {
            return std::nullopt;
        }
        if (layout_->take()) {
            std::optional<Error> error;
            follow_display(error);
            if (error) {
                return error;
            }
        }
        bool news = first_frame_ || damage_->pending() || (cursor_ && cursor_->pending());
        auto now = Clock::now();
        if (!news && still) {
            if (!cursor_) {
                wait(wake_fd, std::nullopt);  // a still screen costs nothing until it changes
                continue;
            }
            if (now >= next_pointer_look) {
                next_pointer_look = now + pointer_look_interval;
                if (cursor_->look_for_warp()) {
                    continue;  // the pointer is news now
                }
            }
            wait(wake_fd, next_pointer_look - now);
            continue;
        }
        if (!news) {
            // Nothing has changed since the last frame: an idle sample says so once a whole
            // interval has gone by without a change, not between the frames of a painter at
            // the stream's rate.
            const auto idle_due = pacer_.last() + settings_.frame_interval;
            if (now < idle_due) {
                wait(wake_fd, idle_due - now);
                continue;
            }
            deliver(nullptr, FrameStatus::idle);
            still = true;
            continue;
        }
        // A change goes out as soon as the server reports it, unless the frame before it was
        // too recent: it then goes out the moment the interval allows.
        const auto earliest = pacer_.earliest();
        if (now < earliest) {
            wait(wake_fd, earliest - now);
            continue;
        }
        int slot = pool_->acquire();
        if (slot < 0) {
            // Every image is still out with the outputs; one comes back when a sample is
            // released, on another thread, which does not wake this one: look again shortly.
            wait(wake_fd, image_wait);
            continue;
        }
        if (changed_since_last_frame()) {
            pacer_.delivered(now);
            if (auto error = deliver_frame(slot)) {
                return error;
            }
            still = false;
            continue;
        }
        pool_->release(slot);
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
        if (!damage_->handle_event(event) && !layout_->handle_event(event) && cursor_) {
            cursor_->handle_event(event);
        }
    }
}

void CaptureSession::wait(int wake_fd, std::optional<std::chrono::nanoseconds> timeout) {
    // Round trips since the last drain (reading the layout, above all) may have taken events
    // off the socket into Xlib's queue, where poll cannot see them: the screen would look
    // still until something else arrived.
    if (XEventsQueued(connection_->get(), QueuedAlready) > 0) {
        return;
    }
    pollfd fds[2] = {{connection_->fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (!timeout) {
        ppoll(fds, 2, nullptr, nullptr);
        return;
    }
    // To the nanosecond: a change held for the frame interval goes out when it ends, not up to
    // a millisecond later.
    const auto ns = std::max<int64_t>(timeout->count(), 0);
    const timespec time{static_cast<time_t>(ns / 1'000'000'000),
                        static_cast<long>(ns % 1'000'000'000)};
    ppoll(fds, 2, &time, nullptr);
}

bool CaptureSession::changed_since_last_frame() {
    // Both are asked, so each forgets what it has reported.
    bool drawn = damage_->take();
    bool pointer = cursor_ && cursor_->refresh(area_);
    bool first = first_frame_;
    first_frame_ = false;
    return first || drawn || pointer;
}

// The platform's stream keeps the size it was configured with when the display changes size:
// the display is captured where it now is and scaled into frames of that size.
bool CaptureSession::follow_display(std::optional<Error>& error) {
    const auto monitors = x11::read_monitors(connection_->get());
    const x11::Monitor* found = nullptr;
    for (const auto& m : monitors) {
        if (m.screen != settings_.monitor.screen) {
            continue;
        }
        if (m.id == settings_.monitor.id) {
            found = &m;
            break;
        }
        if (found == nullptr || m.main) {
            found = &m;  // the display is gone: its screen's main monitor takes its place
        }
    }
    if (found == nullptr) {
        return false;
    }
    const x11::Area area{found->root_x, found->root_y, static_cast<int>(found->width),
                         static_cast<int>(found->height)};
    if (area.x == area_.x && area.y == area_.y && area.width == area_.width &&
        area.height == area_.height) {
        return false;
    }
    area_ = area;
    std::string reason;
    damage_.reset();
    damage_ = x11::DamageTracker::create(*connection_, root_, area_, &reason);
    source_.reset();
    scaler_.reset();
    if (damage_ && (found->width != settings_.width || found->height != settings_.height)) {
        source_ = x11::ShmImagePool::create(*connection_, settings_.monitor.screen, found->width,
                                            found->height, 1, &reason);
        scaler_ = std::make_unique<media::BgraScaler>(found->width, found->height, settings_.width,
                                                      settings_.height);
    }
    if (!damage_ || (scaler_ && !source_)) {
        error = Error(ErrorCode::capture_failed, reason);
    }
    first_frame_ = true;
    pacer_.restart();
    return true;
}

bool CaptureSession::grab(int slot) {
    if (!source_) {
        if (!pool_->fill(slot, root_, area_.x, area_.y)) {
            return false;
        }
        if (cursor_) {
            cursor_->draw(pool_->pixels(slot), pool_->bytes_per_row(), area_);
        }
        return true;
    }
    const int picture = source_->acquire();
    if (picture < 0 || !source_->fill(picture, root_, area_.x, area_.y)) {
        if (picture >= 0) {
            source_->release(picture);
        }
        return false;
    }
    if (cursor_) {
        cursor_->draw(source_->pixels(picture), source_->bytes_per_row(), area_);
    }
    scaler_->scale(source_->pixels(picture), source_->bytes_per_row(), pool_->pixels(slot),
                   pool_->bytes_per_row());
    source_->release(picture);
    return true;
}

std::optional<Error> CaptureSession::deliver_frame(int slot) {
    if (!grab(slot)) {
        pool_->release(slot);
        if (connection_->lost()) {
            return lost_error();
        }
        // The screen may have shrunk under the grab before its notification was read.
        std::optional<Error> error;
        if (follow_display(error) || error) {
            return error;
        }
        return Error(ErrorCode::capture_failed, "the X server did not hand out the screen");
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
