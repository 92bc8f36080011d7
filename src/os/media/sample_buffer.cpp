/*
 * Builds samples and answers the buffer-list request. create_audio starts from a sample with no
 * image and no attachments and fills in its audio fields before returning it. The request reports
 * the list's byte size and then writes the count and record copies into caller memory, so a caller
 * asks first with a null list and again with that many bytes. Only the validity flag and the
 * attachment array change after creation, and both do so under the mutex.
 */
#include "os/media/sample_buffer.h"

#include <new>

namespace os::media {

std::shared_ptr<SampleBuffer> SampleBuffer::create(PixelBufferRef image_buffer,
                                                   std::optional<AttachmentsArray> attachments,
                                                   Time presentation_time) {
    return std::shared_ptr<SampleBuffer>(
        new SampleBuffer(std::move(image_buffer), std::move(attachments), presentation_time));
}

SampleBuffer::SampleBuffer(PixelBufferRef image_buffer, std::optional<AttachmentsArray> attachments,
                           Time presentation_time)
    : image_buffer_(std::move(image_buffer)),
      presentation_time_(presentation_time),
      attachments_(std::move(attachments)) {}

std::shared_ptr<SampleBuffer> SampleBuffer::create_audio(
    std::optional<AudioStreamBasicDescription> description, uint32_t num_samples,
    std::vector<AudioBuffer> buffers, BlockBufferRef block, Time presentation_time) {
    // The audio fields are set here, before the sample is handed to anyone else.
    auto sample =
        std::shared_ptr<SampleBuffer>(new SampleBuffer(nullptr, std::nullopt, presentation_time));
    if (description) {
        sample->format_.emplace(*description);
    }
    sample->num_samples_ = num_samples;
    sample->has_audio_ = true;
    sample->audio_buffers_ = std::move(buffers);
    sample->block_ = std::move(block);
    return sample;
}

int32_t SampleBuffer::get_audio_buffer_list_with_retained_block_buffer(
    size_t* size_needed, AudioBufferList* list, size_t list_size, uint32_t,
    BlockBufferRef* block) const {
    // The flags need no work: the layer's own sample memory is always 16-byte aligned.
    const size_t needed =
        has_audio_ ? audio_buffer_list_size(static_cast<uint32_t>(audio_buffers_.size())) : 0;
    if (size_needed != nullptr) {
        *size_needed = needed;
    }
    if (!has_audio_) {
        return sample_buffer_error_buffer_has_no_audio;
    }
    // A null list is a size query, which succeeds only if the size was asked for.
    if (list == nullptr) {
        return size_needed != nullptr ? sample_buffer_success
                                      : sample_buffer_error_required_parameter_missing;
    }
    // For example, two buffers need alignof(AudioBuffer) + 2·sizeof(AudioBuffer) bytes, which is 8
    // + 2·16 = 40 where pointers are 8 bytes.
    if (list_size < needed) {
        return sample_buffer_error_array_too_small;
    }
    auto* memory = reinterpret_cast<std::byte*>(list);
    // Placement new writes the count first, then copies each record at the offset that buffers()
    // reads from.
    new (memory) AudioBufferList{static_cast<uint32_t>(audio_buffers_.size())};
    auto* records = memory + audio_buffer_list_records_offset;
    for (size_t i = 0; i < audio_buffers_.size(); ++i) {
        new (records + i * sizeof(AudioBuffer)) AudioBuffer(audio_buffers_[i]);
    }
    // Copies the shared reference, so the caller's block keeps the audio memory alive after the
    // sample is gone.
    if (block != nullptr) {
        *block = block_;
    }
    return sample_buffer_success;
}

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
    if (!attachments_ && create_if_necessary) {
        attachments_.emplace();
    }
    return attachments_ ? &*attachments_ : nullptr;
}

}  // namespace os::media
