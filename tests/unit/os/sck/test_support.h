#pragma once

// Helpers for the screen-capture stream tests: the displays of a private server, and an output
// and a delegate that record what they are given.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/sck/display.h"
#include "os/sck/error.h"
#include "os/sck/shareable_content.h"
#include "os/sck/stream.h"
#include "os/sck/stream_delegate.h"
#include "os/sck/stream_output.h"

namespace sck_test {

using namespace std::chrono_literals;

struct ContentAnswer {
    std::shared_ptr<os::sck::ShareableContent> content;
    std::optional<os::sck::Error> error;
};

// The shareable content of the server named by $DISPLAY, waited for.
ContentAnswer query_content();
// The displays of `x_display` (DISPLAY is set to it for the query).
std::vector<os::sck::Display> displays_of(const std::string& x_display);

// Starts or stops and waits for the answer; the error, if any. Fails the test on no answer.
std::optional<os::sck::Error> start(os::sck::Stream& stream);
std::optional<os::sck::Error> stop(os::sck::Stream& stream);

int64_t status_of(const os::media::SampleBufferRef& sample);
// The pixel at (x, y) as 0xRRGGBB.
uint32_t rgb_at(os::media::PixelBuffer& buffer, size_t x, size_t y);
// True when every pixel outside `skip` (x, y, width, height) is `rgb`.
bool all_pixels_are(os::media::PixelBuffer& buffer, uint32_t rgb, int skip_x = 0, int skip_y = 0,
                    int skip_width = 0, int skip_height = 0);

// Keeps repainting a corner of the screen in new colours from a thread of its own.
class Painter {
  public:
    Painter(const std::string& x_display, std::chrono::milliseconds period);
    ~Painter();
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

  private:
    std::atomic<bool> painting_{true};
    std::thread thread_;
};

class RecordingOutput : public os::sck::StreamOutput {
  public:
    // With `keep`, the samples stay referenced (their images stay out) until `clear`.
    explicit RecordingOutput(bool keep = false) : keep_(keep) {}

    void did_output_sample_buffer(const os::media::SampleBufferRef& sample,
                                  os::sck::OutputType type) override;

    // Waits until `done` holds for the statuses seen so far; false when it did not in time.
    bool wait_until(const std::function<bool(const std::vector<int64_t>&)>& done,
                    std::chrono::milliseconds timeout = 10s);
    // Waits for a complete sample after the first `after` samples.
    bool saw_complete(size_t after = 0, std::chrono::milliseconds timeout = 10s);
    // The same for kept samples: the sample, or null.
    os::media::SampleBufferRef wait_for_complete(size_t after = 0,
                                                 std::chrono::milliseconds timeout = 10s);
    std::vector<int64_t> statuses() const;
    size_t count(int64_t status) const;
    // The kept samples; those not kept are null.
    std::vector<os::media::SampleBufferRef> samples() const;
    void clear();

  private:
    bool keep_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int64_t> statuses_;
    std::vector<os::media::SampleBufferRef> samples_;
};

class RecordingDelegate : public os::sck::StreamDelegate {
  public:
    void did_stop_with_error(const std::optional<os::sck::Error>& error) override;
    bool wait(std::chrono::milliseconds timeout = 10s);
    std::vector<std::optional<os::sck::Error>> errors() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<os::sck::Error>> errors_;
};

}  // namespace sck_test
