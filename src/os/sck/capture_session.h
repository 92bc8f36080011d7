#pragma once

// The work of one started stream, on its capture thread: a connection of its own to the X
// server, a pool of shared-memory images, damage and pointer tracking, and the loop that turns
// each change into a sample for the stream's outputs, paced by the minimum frame interval.
//
// Everything here runs on the one capture thread that made the session, apart from the wake
// descriptor, which another thread signals to have `run` look at its stop flag.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/dispatch/dispatch.h"
#include "os/media/pixel_buffer.h"
#include "os/sck/error.h"
#include "os/sck/frame_info.h"
#include "os/sck/frame_pacer.h"
#include "os/sck/stream_output.h"
#include "os/x11/area.h"
#include "os/x11/monitors.h"

namespace os::x11 {
class Connection;
class CursorOverlay;
class DamageTracker;
class LayoutWatcher;
class ShmImagePool;
}  // namespace os::x11

namespace os::media {
class BgraScaler;
}  // namespace os::media

namespace os::sck {

struct CaptureSettings {
    std::string x_display;
    x11::Monitor monitor;
    // The frames' size, kept when the display changes size.
    uint32_t width = 0;
    uint32_t height = 0;
    int queue_depth = 3;
    std::chrono::nanoseconds frame_interval{16'666'667};
    bool shows_cursor = true;
};

struct SampleTarget {
    std::shared_ptr<StreamOutput> output;
    dispatch::QueueRef queue;
};

class CaptureSession {
  public:
    CaptureSession(CaptureSettings settings, std::vector<SampleTarget> targets);
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // Connects and sets up everything the capture needs; the reason when it cannot.
    std::optional<Error> open();
    // Delivers samples until `stop` is seen after a wake through `wake_fd` (none returned), or
    // until the server is lost or stops handing out the screen (the error returned).
    std::optional<Error> run(const std::atomic<bool>& stop, int wake_fd);

  private:
    void drain_events();
    void wait(int wake_fd, std::optional<std::chrono::nanoseconds> timeout);
    bool changed_since_last_frame();
    // Finds the display again after the screen's layout changed; true when it moved or
    // changed size (the next frame then shows it at once).
    bool follow_display(std::optional<Error>& error);
    std::optional<Error> deliver_frame(int slot);
    bool grab(int slot);
    // One sample, stamped now, to every output; an idle one has no image.
    void deliver(media::PixelBufferRef image, FrameStatus status);

    CaptureSettings settings_;
    std::vector<SampleTarget> targets_;
    FramePacer pacer_;
    x11::Area area_;
    unsigned long root_ = 0;
    bool first_frame_ = true;
    // Declared first so it is closed last.
    std::unique_ptr<x11::Connection> connection_;
    std::unique_ptr<x11::ShmImagePool> pool_;
    std::unique_ptr<x11::DamageTracker> damage_;
    std::unique_ptr<x11::CursorOverlay> cursor_;
    std::unique_ptr<x11::LayoutWatcher> layout_;
    // While the display's size differs from the frames': one image of the display's size, and
    // the scaling from it into the frames.
    std::unique_ptr<x11::ShmImagePool> source_;
    std::unique_ptr<media::BgraScaler> scaler_;
};

}  // namespace os::sck
