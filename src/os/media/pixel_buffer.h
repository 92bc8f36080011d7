#pragma once

// An image in memory with its geometry, whose bytes are reachable only while its base address
// is locked.
//
// A pixel buffer may be shared by several threads (the producer that filled it, the queue that
// delivers it, a consumer that keeps it); locking and reading the geometry are thread-safe.
// Writing through the base address is for the holder of a lock without `lock_read_only`.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace os::media {

// Four-character code of 32-bit pixels in the byte order blue, green, red, alpha.
inline constexpr uint32_t pixel_format_32bgra = 0x42475241;  // 'BGRA'

enum LockFlags : uint64_t {
    lock_read_write = 0,
    lock_read_only = 1,
};

// Results of the lock operations.
enum ReturnCode : int32_t {
    return_success = 0,
    return_invalid_argument = -6661,  // an unlock without a matching lock
};

class PixelBuffer {
  public:
    // A zero-filled buffer in memory of its own; `bytes_per_row` is at least 4 × width.
    static std::shared_ptr<PixelBuffer> create(size_t width, size_t height, size_t bytes_per_row,
                                               uint32_t pixel_format = pixel_format_32bgra);
    // A buffer over memory owned by someone else: `keeper` holds that memory for as long as
    // the buffer exists and is released (on whatever thread drops the last reference) with it.
    static std::shared_ptr<PixelBuffer> wrap(uint8_t* base, size_t width, size_t height,
                                             size_t bytes_per_row, uint32_t pixel_format,
                                             std::shared_ptr<void> keeper);

    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    ReturnCode lock_base_address(LockFlags flags);
    // Ends a lock taken with the same flags.
    ReturnCode unlock_base_address(LockFlags flags);
    // The first byte of the first row while the buffer is locked; null while it is not.
    uint8_t* base_address() const;

    size_t width() const { return width_; }
    size_t height() const { return height_; }
    size_t bytes_per_row() const { return bytes_per_row_; }
    uint32_t pixel_format_type() const { return pixel_format_; }

  private:
    PixelBuffer(uint8_t* base, size_t width, size_t height, size_t bytes_per_row,
                uint32_t pixel_format, std::shared_ptr<void> keeper);

    uint8_t* base_;
    size_t width_;
    size_t height_;
    size_t bytes_per_row_;
    uint32_t pixel_format_;
    std::shared_ptr<void> keeper_;
    std::atomic<int> read_only_locks_{0};
    std::atomic<int> read_write_locks_{0};
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

}  // namespace os::media
