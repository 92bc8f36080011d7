/*
 * Creates image samples through a private constructor held in a shared_ptr. The validity flag and
 * the attachment array sit under one mutex, so any thread may read them or invalidate the sample.
 */
#include "os/media_sample_buffer.h"

namespace os::media {

std::shared_ptr<SampleBuffer> SampleBuffer::create(PixelBufferRef image_buffer,
                                                   std::optional<AttachmentsArray> attachments,
                                                   Time presentation_time) {
    // Uses plain new, because make_shared cannot reach the private constructor.
    return std::shared_ptr<SampleBuffer>(
        new SampleBuffer(std::move(image_buffer), std::move(attachments), presentation_time));
}

SampleBuffer::SampleBuffer(PixelBufferRef image_buffer, std::optional<AttachmentsArray> attachments,
                           Time presentation_time)
    : image_buffer_(std::move(image_buffer)),
      presentation_time_(presentation_time),
      attachments_(std::move(attachments)) {}

bool SampleBuffer::is_valid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return valid_;
}

void SampleBuffer::invalidate() {
    std::lock_guard<std::mutex> lock(mutex_);
    valid_ = false;
}

const AttachmentsArray* SampleBuffer::sample_attachments_array(bool create_if_necessary) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Because the array is created under the lock, two callers racing here share the one array
    // instead of each creating one.
    if (!attachments_ && create_if_necessary) {
        attachments_.emplace();
    }
    return attachments_ ? &*attachments_ : nullptr;
}

}  // namespace os::media
