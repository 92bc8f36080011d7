/*
 * Supplies the sck tests' helpers. query_content, start and stop turn asynchronous answers into
 * blocking calls by waiting on a semaphore that the completion handler signals. RecordingOutput
 * keeps a status for each delivered screen sample, and the sample itself when asked, under a mutex
 * whose condition variable lets the test thread wait until the statuses meet a condition.
 * RecordingDelegate does the same for errors the stream stops with. rgb_at and all_pixels_are lock
 * a BGRA pixel buffer to read colours, and Painter keeps redrawing a corner of the screen on its
 * own thread.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include "os/dispatch/dispatch.h"
#include "os/sck/frame_info.h"
#include "support/temp_dir.h"
#include "support/x_screen.h"

namespace sck_test {

// Blocks until the content query answers or 10 s pass. The answer and semaphore are captured as
// shared_ptrs, so a late handler still writes to live objects after a timeout.
ContentAnswer query_content() {
    auto answer = std::make_shared<ContentAnswer>();
    auto done = std::make_shared<os::dispatch::Semaphore>(0);
    os::sck::ShareableContent::get_shareable_content(
        [answer, done](std::shared_ptr<os::sck::ShareableContent> content,
                       std::optional<os::sck::Error> error) {
            answer->content = std::move(content);
            answer->error = std::move(error);
            done->signal();
        });
    EXPECT_TRUE(done->wait_for(10s)) << "the content query did not answer";
    return *answer;
}

std::vector<os::sck::Display> displays_of(const std::string& x_display) {
    // The query reads its X server from DISPLAY, which is set to the given name here.
    test::ScopedEnv env("DISPLAY", x_display);
    ContentAnswer answer = query_content();
    if (!answer.content) {
        ADD_FAILURE() << "no content: "
                      << (answer.error ? answer.error->localized_description() : "none");
        // An empty list makes each fixture's ASSERT_FALSE(displays_.empty()) end the test.
        return {};
    }
    return answer.content->displays();
}

namespace {

// Runs ask with a handler that stores the error and signals, then blocks up to 10 s; a missing
// answer fails the test and returns an empty optional, the same as a success.
std::optional<os::sck::Error> wait_answer(
    const std::function<void(os::sck::Stream::CompletionHandler)>& ask) {
    auto error = std::make_shared<std::optional<os::sck::Error>>();
    auto done = std::make_shared<os::dispatch::Semaphore>(0);
    ask([error, done](std::optional<os::sck::Error> e) {
        *error = std::move(e);
        done->signal();
    });
    EXPECT_TRUE(done->wait_for(10s)) << "no answer from the stream";
    return *error;
}

}  // namespace

std::optional<os::sck::Error> start(os::sck::Stream& stream) {
    return wait_answer([&](auto handler) { stream.start_capture(std::move(handler)); });
}

std::optional<os::sck::Error> stop(os::sck::Stream& stream) {
    return wait_answer([&](auto handler) { stream.stop_capture(std::move(handler)); });
}

int64_t status_of(const os::media::SampleBufferRef& sample) {
    // Returns -1 when the sample has no attachments or no status entry, so such samples never
    // count as complete or idle.
    const auto* attachments = sample->sample_attachments_array(false);
    if (attachments == nullptr || attachments->empty()) {
        return -1;
    }
    auto it = attachments->front().find(os::sck::frame_info_status);
    return it == attachments->front().end() ? -1 : it->second;
}

uint32_t rgb_at(os::media::PixelBuffer& buffer, size_t x, size_t y) {
    buffer.lock_base_address(os::media::lock_read_only);
    // Four bytes per pixel in BGRA order.
    const uint8_t* p = buffer.base_address() + y * buffer.bytes_per_row() + x * 4;
    // p[2] is red, p[1] green and p[0] blue, giving 0xRRGGBB; alpha is ignored.
    uint32_t rgb = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    buffer.unlock_base_address(os::media::lock_read_only);
    return rgb;
}

// Compares every pixel's RGB with rgb, skipping the rectangle at skip_x, skip_y of skip_width by
// skip_height.
bool all_pixels_are(os::media::PixelBuffer& buffer, uint32_t rgb, int skip_x, int skip_y,
                    int skip_width, int skip_height) {
    buffer.lock_base_address(os::media::lock_read_only);
    const uint8_t* base = buffer.base_address();
    bool same = true;
    // The outer loop stops at the first row with a mismatch.
    for (size_t y = 0; y < buffer.height() && same; ++y) {
        const uint8_t* row = base + y * buffer.bytes_per_row();
        bool skip_row = int(y) >= skip_y && int(y) < skip_y + skip_height;
        for (size_t x = 0; x < buffer.width(); ++x) {
            if (skip_row && int(x) >= skip_x && int(x) < skip_x + skip_width) {
                continue;
            }
            const uint8_t* p = row + x * 4;
            if ((uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]) != rgb) {
                same = false;
                break;
            }
        }
    }
    buffer.unlock_base_address(os::media::lock_read_only);
    return same;
}

// The thread fills the 64x64 top-left square with a new colour each period, i times 0x010203, so
// every pass is a change to the screen.
Painter::Painter(const std::string& x_display, std::chrono::milliseconds period)
    : thread_([this, x_display, period] {
          test::XScreen screen(x_display);
          for (uint32_t i = 0; painting_; ++i) {
              screen.fill(test::Rect{0, 0, 64, 64}, i * 0x010203);
              std::this_thread::sleep_for(period);
          }
      }) {}

Painter::~Painter() {
    // Clearing the flag ends the loop after its current sleep, and join waits for that.
    painting_ = false;
    thread_.join();
}

void RecordingOutput::did_output_sample_buffer(const os::media::SampleBufferRef& sample,
                                               os::sck::OutputType type) {
    // Every delivery is expected to be a screen sample.
    EXPECT_EQ(type, os::sck::OutputType::screen);
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.push_back(status_of(sample));
    // A null is stored when samples are not kept, so samples_ and statuses_ always have the same
    // length and share indices.
    samples_.push_back(keep_ ? sample : nullptr);
    changed_.notify_all();
}

bool RecordingOutput::wait_until(const std::function<bool(const std::vector<int64_t>&)>& done,
                                 std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // done sees the whole status list each time the output changes, and on entry.
    return changed_.wait_for(lock, timeout, [&] { return done(statuses_); });
}

// Finds the first complete status at or after index after and returns its sample; that sample is
// null when samples are not kept, and a timeout also gives null.
os::media::SampleBufferRef RecordingOutput::wait_for_complete(size_t after,
                                                              std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t found = 0;
    bool ok = changed_.wait_for(lock, timeout, [&] {
        for (size_t i = after; i < statuses_.size(); ++i) {
            if (statuses_[i] == 0) {
                found = i;
                return true;
            }
        }
        return false;
    });
    return ok ? samples_[found] : nullptr;
}

bool RecordingOutput::saw_complete(size_t after, std::chrono::milliseconds timeout) {
    return wait_until(
        [&](const std::vector<int64_t>& s) {
            // min keeps the start inside the list when after is past its end.
            return std::find(s.begin() + std::min(after, s.size()), s.end(), 0) != s.end();
        },
        timeout);
}

std::vector<int64_t> RecordingOutput::statuses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
}

size_t RecordingOutput::count(int64_t status) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(statuses_.begin(), statuses_.end(), status));
}

std::vector<os::media::SampleBufferRef> RecordingOutput::samples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
}

void RecordingOutput::clear() {
    // The samples are swapped into a local declared before the lock, so their references are
    // released after the mutex is unlocked; resize refills samples_ with nulls so its length still
    // matches statuses_.
    std::vector<os::media::SampleBufferRef> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(samples_);
    samples_.resize(dropped.size());
}

void RecordingDelegate::did_stop_with_error(const std::optional<os::sck::Error>& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every stop error is kept, so tests can check it came exactly once.
    errors_.push_back(error);
    changed_.notify_all();
}

bool RecordingDelegate::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns true as soon as any error has been recorded, including one from before the call.
    return changed_.wait_for(lock, timeout, [&] { return !errors_.empty(); });
}

std::vector<std::optional<os::sck::Error>> RecordingDelegate::errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

}  // namespace sck_test
