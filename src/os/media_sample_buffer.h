#pragma once

// A media sample: an optional image buffer and an optional array of attachment dictionaries
// (per-sample facts such as the frame status of a captured screen sample).
//
// Samples are handed between threads as shared references. Reading is thread-safe; asking for
// the attachment array with `create_if_necessary` may add an empty one, also thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/media_pixel_buffer.h"
#include "os/media_time.h"

namespace os::media {

// One attachment dictionary: keys to integer numbers.
using AttachmentDictionary = std::map<std::string, int64_t, std::less<>>;
using AttachmentsArray = std::vector<AttachmentDictionary>;

class SampleBuffer {
  public:
    // A valid sample; either part may be absent.
    static std::shared_ptr<SampleBuffer> create(PixelBufferRef image_buffer,
                                                std::optional<AttachmentsArray> attachments,
                                                Time presentation_time = {});

    SampleBuffer(const SampleBuffer&) = delete;
    SampleBuffer& operator=(const SampleBuffer&) = delete;

    bool is_valid() const;
    // Marks the sample as no longer usable; it cannot be made valid again.
    void invalidate();

    // The image buffer, or null for a sample without one.
    const PixelBufferRef& image_buffer() const { return image_buffer_; }
    // The attachment array, or null when the sample has none and `create_if_necessary` is
    // false; with true, a missing array is created empty.
    const AttachmentsArray* sample_attachments_array(bool create_if_necessary);
    Time presentation_time() const { return presentation_time_; }

  private:
    SampleBuffer(PixelBufferRef image_buffer, std::optional<AttachmentsArray> attachments,
                 Time presentation_time);

    PixelBufferRef image_buffer_;
    Time presentation_time_;
    mutable std::mutex mutex_;  // guards the two below
    std::optional<AttachmentsArray> attachments_;
    bool valid_ = true;
};

using SampleBufferRef = std::shared_ptr<SampleBuffer>;

}  // namespace os::media
