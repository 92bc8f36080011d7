/*
 * Builds a fixed set of XShm images, each backed by its own System V segment, and tracks which are
 * out with one atomic flag per slot. `acquire` claims a slot by setting its flag, `fill` has the
 * server copy the screen into it, and the caller then either gives it back with `release` or turns
 * it into a pixel buffer with `hand_out`. A handed-out buffer holds a Lease sharing the segment
 * and the flag, so the mapping outlives the pool and the slot becomes free again only when the
 * lease is destroyed.
 */
#include "os/x11/shm_pool.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>

#include "os/x11/connection.h"

namespace os::x11 {

// The shared memory behind one image, mapped into this process until the last holder lets go.
struct ShmImagePool::Segment {
    explicit Segment(void* address) : address(static_cast<uint8_t*>(address)) {}
    // The segment id is already marked for removal in `add_slot`, so the system frees the memory
    // once this process and the server have both detached.
    ~Segment() { shmdt(address); }
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    uint8_t* address;
};

struct ShmImagePool::Slot {
    XShmSegmentInfo info{};  // the image points at it: a slot never moves
    XImage* image = nullptr;
    bool attached = false;
    std::shared_ptr<Segment> segment;
    // Shared with each Lease, so releasing a buffer frees its slot even after the pool is gone.
    std::shared_ptr<std::atomic<bool>> out = std::make_shared<std::atomic<bool>>(false);
};

namespace {

// The one layout passed on as 32-bit BGRA: four bytes per pixel, least significant first, so the
// bytes run blue, green, red, unused.
bool is_bgrx(const XImage& image) {
    return image.bits_per_pixel == 32 && image.byte_order == LSBFirst &&
           image.red_mask == 0xff0000 && image.green_mask == 0xff00 && image.blue_mask == 0xff;
}

// Keeps a handed-out image away from the pool until its buffer goes.
struct Lease {
    Lease(std::shared_ptr<void> memory, std::shared_ptr<std::atomic<bool>> out)
        : memory(std::move(memory)), out(std::move(out)) {}
    // The release store pairs with the acquire compare-exchange in `acquire`, so the next claimant
    // sees the buffer's last use as finished.
    ~Lease() { out->store(false, std::memory_order_release); }
    std::shared_ptr<void> memory;
    std::shared_ptr<std::atomic<bool>> out;
};

}  // namespace

std::unique_ptr<ShmImagePool> ShmImagePool::create(Connection& connection, int screen,
                                                   uint32_t width, uint32_t height, int count,
                                                   std::string* error) {
    if (!XShmQueryExtension(connection.get())) {
        *error = "the X server has no MIT-SHM extension";
        return nullptr;
    }
    // When any slot fails, the pool is dropped and its destructor frees the slots made so far.
    std::unique_ptr<ShmImagePool> pool(new ShmImagePool(connection, width, height));
    for (int i = 0; i < count; ++i) {
        if (!pool->add_slot(screen, error)) {
            return nullptr;
        }
    }
    return pool;
}

ShmImagePool::ShmImagePool(Connection& connection, uint32_t width, uint32_t height)
    : connection_(connection), width_(width), height_(height) {}

bool ShmImagePool::add_slot(int screen, std::string* error) {
    Display* display = connection_.get();
    auto slot = std::make_unique<Slot>();
    slot->image =
        XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                        ZPixmap, nullptr, &slot->info, width_, height_);
    if (slot->image == nullptr) {
        *error = "the X server cannot make a shared-memory image";
        return false;
    }
    // Stored before the checks that can fail, so the destructor frees the image whichever later
    // step fails.
    slots_.push_back(std::move(slot));
    Slot& s = *slots_.back();
    if (!is_bgrx(*s.image)) {
        *error = "the screen's pixels are not 32-bit blue-green-red (depth " +
                 std::to_string(s.image->depth) + ", " + std::to_string(s.image->bits_per_pixel) +
                 " bits per pixel)";
        return false;
    }
    // The server's row stride, which may exceed width × 4; all slots share visual and size, so
    // each sets the same value.
    bytes_per_row_ = static_cast<size_t>(s.image->bytes_per_line);
    // Sized by the stride: 1080 rows of 7680 bytes take 8294400 bytes.
    s.info.shmid = shmget(IPC_PRIVATE, bytes_per_row_ * height_, IPC_CREAT | 0600);
    if (s.info.shmid < 0) {
        *error = "shared memory for a screen image was refused";
        return false;
    }
    void* address = shmat(s.info.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        // Removed at once, since nothing will ever map it.
        shmctl(s.info.shmid, IPC_RMID, nullptr);
        *error = "shared memory for a screen image cannot be mapped";
        return false;
    }
    s.segment = std::make_shared<Segment>(address);
    s.info.shmaddr = s.image->data = static_cast<char*>(address);
    s.info.readOnly = False;
    bool attached;
    {
        ErrorTrap trap(display);
        XShmAttach(display, &s.info);
        attached = !trap.failed() && !connection_.lost();
    }
    // Once the server holds it, the segment goes away with its last user.
    shmctl(s.info.shmid, IPC_RMID, nullptr);
    if (!attached) {
        *error = "the X server cannot attach shared memory (is it on another machine?)";
        return false;
    }
    s.attached = true;
    return true;
}

ShmImagePool::~ShmImagePool() {
    Display* display = connection_.get();
    for (auto& slot : slots_) {
        // Detached only when the attach succeeded and the server can still be reached.
        if (slot->attached && !connection_.lost()) {
            XShmDetach(display, &slot->info);
        }
        // The memory is the segment's and the info is the slot's: the image frees only itself.
        slot->image->data = nullptr;
        slot->image->obdata = nullptr;
        XDestroyImage(slot->image);
    }
    if (!connection_.lost()) {
        // Makes the server handle the detaches before the pool is gone.
        XSync(display, False);
    }
}

int ShmImagePool::acquire() {
    for (size_t i = 0; i < slots_.size(); ++i) {
        bool expected = false;
        // Slots are scanned in index order, so lower ones are reused first; the compare-exchange
        // lets only one caller claim a given slot.
        if (slots_[i]->out->compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void ShmImagePool::release(int index) {
    // For a slot that was never handed out; a handed-out slot is freed by its Lease instead.
    slots_[index]->out->store(false);
}

bool ShmImagePool::fill(int index, unsigned long root, int x, int y) {
    // Fails when the request fails or the connection was lost during it; the copied rectangle is
    // the pool's width × height at (x, y).
    return XShmGetImage(connection_.get(), root, slots_[index]->image, x, y, AllPlanes) &&
           !connection_.lost();
}

uint8_t* ShmImagePool::pixels(int index) {
    return slots_[index]->segment->address;
}

media::PixelBufferRef ShmImagePool::hand_out(int index) {
    Slot& slot = *slots_[index];
    // While any holder of the buffer lives, the lease keeps the segment mapped and the slot marked
    // out.
    auto lease = std::make_shared<Lease>(slot.segment, slot.out);
    return media::PixelBuffer::wrap(slot.segment->address, width_, height_, bytes_per_row_,
                                    media::pixel_format_32bgra, std::move(lease));
}

}  // namespace os::x11
