/*
 * Tests the media buffers. A pixel buffer exposes its bytes only while at least one lock is held,
 * and locks of both kinds stack. Wrapped memory stays alive as long as the buffer does. A sample
 * buffer creates its attachment array only on request and can be invalidated.
 */
#include <gtest/gtest.h>

#include "os/media/pixel_buffer.h"
#include "os/media/sample_buffer.h"

namespace {

using os::media::lock_read_only;
using os::media::lock_read_write;

TEST(PixelBuffer, BytesAreReachableOnlyWhileLocked) {
    auto buffer = os::media::PixelBuffer::create(4, 2, 32);
    EXPECT_EQ(buffer->base_address(), nullptr);
    EXPECT_EQ(buffer->lock_base_address(lock_read_write), os::media::return_success);
    ASSERT_NE(buffer->base_address(), nullptr);
    buffer->base_address()[31] = 7;
    EXPECT_EQ(buffer->lock_base_address(lock_read_only), os::media::return_success);
    // Releasing the read-write lock keeps the address, since a read-only lock is still held.
    EXPECT_EQ(buffer->unlock_base_address(lock_read_write), os::media::return_success);
    ASSERT_NE(buffer->base_address(), nullptr) << "the read-only lock still holds";
    EXPECT_EQ(buffer->base_address()[31], 7);
    EXPECT_EQ(buffer->unlock_base_address(lock_read_only), os::media::return_success);
    EXPECT_EQ(buffer->base_address(), nullptr);
    // One unlock more than the locks held gives return_invalid_argument.
    EXPECT_EQ(buffer->unlock_base_address(lock_read_only), os::media::return_invalid_argument);
}

TEST(PixelBuffer, WrappedMemoryIsKeptForTheBuffersLifetime) {
    auto memory = std::make_shared<std::vector<uint8_t>>(64, 1);
    std::weak_ptr<std::vector<uint8_t>> watch = memory;
    // The last argument shares ownership, so dropping the caller's pointer does not free the
    // bytes.
    auto buffer = os::media::PixelBuffer::wrap(memory->data(), 4, 4, 16,
                                               os::media::pixel_format_32bgra, memory);
    memory.reset();
    EXPECT_FALSE(watch.expired());
    buffer.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(SampleBuffer, AttachmentArrayIsMadeOnlyWhenAskedTo) {
    auto sample = os::media::SampleBuffer::create(nullptr, std::nullopt);
    EXPECT_TRUE(sample->is_valid());
    EXPECT_EQ(sample->sample_attachments_array(false), nullptr);
    const auto* made = sample->sample_attachments_array(true);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->empty());
    // Later calls return the array already made, not a new one.
    EXPECT_EQ(sample->sample_attachments_array(false), made);
    sample->invalidate();
    EXPECT_FALSE(sample->is_valid());
}

}  // namespace
