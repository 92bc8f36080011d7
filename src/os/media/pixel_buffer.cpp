/*
 * Keeps an image's memory and geometry, and hands out its base address only while a lock of either
 * kind is held. Two atomic counters, one per lock kind, track the locks without a mutex.
 */
#include "os/media/pixel_buffer.h"

#include <vector>

namespace os::media {

std::shared_ptr<PixelBuffer> PixelBuffer::create(size_t width, size_t height, size_t bytes_per_row,
                                                 uint32_t pixel_format) {
    // The vector is value-initialised, so it starts zero-filled; it becomes the keeper and is
    // freed with the buffer.
    auto memory = std::make_shared<std::vector<uint8_t>>(bytes_per_row * height);
    uint8_t* base = memory->data();
    return wrap(base, width, height, bytes_per_row, pixel_format, std::move(memory));
}

std::shared_ptr<PixelBuffer> PixelBuffer::wrap(uint8_t* base, size_t width, size_t height,
                                               size_t bytes_per_row, uint32_t pixel_format,
                                               std::shared_ptr<void> keeper) {
    // Uses plain new, since make_shared cannot reach the private constructor.
    return std::shared_ptr<PixelBuffer>(
        new PixelBuffer(base, width, height, bytes_per_row, pixel_format, std::move(keeper)));
}

PixelBuffer::PixelBuffer(uint8_t* base, size_t width, size_t height, size_t bytes_per_row,
                         uint32_t pixel_format, std::shared_ptr<void> keeper)
    : base_(base),
      width_(width),
      height_(height),
      bytes_per_row_(bytes_per_row),
      pixel_format_(pixel_format),
      keeper_(std::move(keeper)) {}

ReturnCode PixelBuffer::lock_base_address(LockFlags flags) {
    (flags & lock_read_only ? read_only_locks_ : read_write_locks_).fetch_add(1);
    return return_success;
}

ReturnCode PixelBuffer::unlock_base_address(LockFlags flags) {
    auto& locks = flags & lock_read_only ? read_only_locks_ : read_write_locks_;
    int held = locks.load();
    // The compare-and-swap retry means concurrent unlocks never take the counter below zero; an
    // unlock without a matching lock leaves the counter as it was.
    do {
        if (held <= 0) {
            return return_invalid_argument;
        }
    } while (!locks.compare_exchange_weak(held, held - 1));
    return return_success;
}

uint8_t* PixelBuffer::base_address() const {
    // A lock held by any thread makes the address visible to every caller.
    return read_only_locks_.load() + read_write_locks_.load() > 0 ? base_ : nullptr;
}

}  // namespace os::media
