#pragma once

// A media sample: an optional image buffer and an optional array of attachment dictionaries
// (per-sample facts such as the frame status of a captured screen sample), or audio: a
// format description, a number of sample frames and a buffer list over a block of memory.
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

#include "os/media/audio_buffer_list.h"
#include "os/media/audio_format.h"
#include "os/media/pixel_buffer.h"
#include "os/media/time.h"

namespace os::media {

// One attachment dictionary: keys to integer numbers.
using AttachmentDictionary = std::map<std::string, int64_t, std::less<>>;
using AttachmentsArray = std::vector<AttachmentDictionary>;

// Keeps a sample's audio memory alive; dropping the last reference releases it.
using BlockBufferRef = std::shared_ptr<const void>;

// Results of the buffer-list request.
enum SampleBufferReturn : int32_t {
    sample_buffer_success = 0,
    sample_buffer_error_required_parameter_missing = -12731,
    sample_buffer_error_array_too_small = -12737,
    sample_buffer_error_buffer_has_no_audio = -12738,
};

class SampleBuffer {
  public:
    // A valid sample; either part may be absent.
    static std::shared_ptr<SampleBuffer> create(PixelBufferRef image_buffer,
                                                std::optional<AttachmentsArray> attachments,
                                                Time presentation_time = {});

    // A valid audio sample of `num_samples` frames whose buffers point into memory that
    // `block` keeps; without a description its format is unknown.
    static std::shared_ptr<SampleBuffer> create_audio(
        std::optional<AudioStreamBasicDescription> description, uint32_t num_samples,
        std::vector<AudioBuffer> buffers, BlockBufferRef block, Time presentation_time = {});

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

    // The format description, or null for a sample without one (every screen sample).
    const FormatDescription* format_description() const { return format_ ? &*format_ : nullptr; }
    // Sample frames: 1 for a screen sample.
    int64_t num_samples() const { return num_samples_; }
    // With `size_needed`, stores the bytes the sample's buffer list takes (0 for a sample
    // without audio). With `list`, writes the list into the `list_size` bytes there (memory
    // aligned for `AudioBufferList`) and, with `block`, retains the memory its buffers point
    // into. 0 on success.
    int32_t get_audio_buffer_list_with_retained_block_buffer(size_t* size_needed,
                                                             AudioBufferList* list,
                                                             size_t list_size, uint32_t flags,
                                                             BlockBufferRef* block) const;

  private:
    SampleBuffer(PixelBufferRef image_buffer, std::optional<AttachmentsArray> attachments,
                 Time presentation_time);

    PixelBufferRef image_buffer_;
    Time presentation_time_;
    std::optional<FormatDescription> format_;
    int64_t num_samples_ = 1;
    bool has_audio_ = false;
    std::vector<AudioBuffer> audio_buffers_;
    BlockBufferRef block_;
    mutable std::mutex mutex_;  // guards the two below
    std::optional<AttachmentsArray> attachments_;
    bool valid_ = true;
};

using SampleBufferRef = std::shared_ptr<SampleBuffer>;

}  // namespace os::media
