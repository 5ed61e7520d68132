/*
 * Tests Nv12FramePool, a bounded set of NV12 buffers handed out by acquire and given back when the
 * last reference to a buffer's storage is released. Buffers are made only when no free one exists,
 * the most recently freed one is reused first, and storage can outlive the pool.
 */
#include <gtest/gtest.h>

#include "platform/capture/Nv12FramePool.hpp"

namespace platform {
namespace {

TEST(Nv12FramePoolTest, BuffersReturnWhenReleased) {
    Nv12FramePool pool(100, 50, 2);
    auto first = pool.acquire();
    auto second = pool.acquire();
    ASSERT_TRUE(first && second);
    // With capacity 2 and both buffers out, acquire returns an empty result.
    EXPECT_FALSE(pool.acquire());
    EXPECT_GE(first->lumaStride, 100);
    // The chroma plane follows the 50 luma rows directly, in the same allocation.
    EXPECT_EQ(first->chroma, first->luma + first->lumaStride * 50);
    first->storage.reset();
    EXPECT_EQ(pool.available(), 1u);
    EXPECT_TRUE(pool.acquire());
}

TEST(Nv12FramePoolTest, MakesABufferOnlyWhenNoneIsFree) {
    Nv12FramePool pool(64, 32, 8);
    EXPECT_EQ(pool.allocated(), 0u);
    EXPECT_EQ(pool.available(), 8u);
    const std::uint8_t* first = nullptr;
    for (int round = 0; round < 5; ++round) {
        auto buffer = pool.acquire();
        ASSERT_TRUE(buffer);
        if (first == nullptr) {
            first = buffer->luma;
        }
        // Each round's buffer is released at the end of the loop body, so the same one returns and
        // only one is ever allocated.
        EXPECT_EQ(buffer->luma, first);  // the one freed last comes back
    }
    EXPECT_EQ(pool.allocated(), 1u);
    auto a = pool.acquire();
    auto b = pool.acquire();
    EXPECT_EQ(pool.allocated(), 2u);
    EXPECT_EQ(pool.available(), 6u);
}

TEST(Nv12FramePoolTest, BufferOutlivesThePool) {
    std::shared_ptr<void> storage;
    {
        Nv12FramePool pool(16, 16, 1);
        storage = pool.acquire()->storage;
    }
    // The last reference is dropped after the pool is gone, so the memory must be freed without
    // returning to the pool.
    storage.reset();  // freed, not returned
}

}  // namespace
}  // namespace platform
