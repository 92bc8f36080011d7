#pragma once

// A fixed set of screen-sized images in System V shared memory, attached to the X server, that
// the server fills with the screen's pixels (MIT-SHM) and that are then handed out without a
// copy. An image handed out stays out until the last reference to its pixel buffer is dropped,
// on whatever thread; the pool hands out no more than it has.
//
// The pool itself belongs to the thread that owns its connection. Pixel buffers handed out keep
// their memory after the pool and the connection are gone.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/media/pixel_buffer.h"

struct _XDisplay;
struct _XImage;

namespace os::x11 {

class Connection;

class ShmImagePool {
  public:
    // `count` images of width × height for `screen`, or none with the reason in `error`: no
    // MIT-SHM, a pixel layout other than 32-bit blue-green-red-x, or shared memory refused.
    static std::unique_ptr<ShmImagePool> create(Connection& connection, int screen, uint32_t width,
                                                uint32_t height, int count, std::string* error);
    ~ShmImagePool();
    ShmImagePool(const ShmImagePool&) = delete;
    ShmImagePool& operator=(const ShmImagePool&) = delete;

    // Claims a free image: its index, or -1 when all are out.
    int acquire();
    // Gives back an image claimed with `acquire` and not handed out.
    void release(int index);
    // Has the server copy the screen's rectangle at (x, y) of `root` into the claimed image.
    bool fill(int index, unsigned long root, int x, int y);
    uint8_t* pixels(int index);
    size_t bytes_per_row() const { return bytes_per_row_; }
    // Hands the claimed image out; it returns to the pool once the buffer is released.
    media::PixelBufferRef hand_out(int index);

  private:
    struct Segment;
    struct Slot;

    ShmImagePool(Connection& connection, uint32_t width, uint32_t height);
    bool add_slot(int screen, std::string* error);

    Connection& connection_;
    uint32_t width_;
    uint32_t height_;
    size_t bytes_per_row_ = 0;
    std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace os::x11
