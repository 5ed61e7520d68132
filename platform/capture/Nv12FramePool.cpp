/*
 * Hands out NV12 picture buffers up to a fixed capacity. Buffers are made only on demand and
 * reused last-in first-out. The count of made buffers and the free list sit in a mutex-guarded
 * State that each buffer's deleter also references. Releasing a frame's storage on any thread
 * therefore returns the planes to the free list, or frees them once the pool is gone.
 */
#include "platform/capture/Nv12FramePool.hpp"

namespace platform {

Nv12FramePool::Nv12FramePool(int width, int height, std::size_t capacity)
    : width_(width),
      height_(height),
      stride_((width + 63) & ~63),
      capacity_(capacity),
      state_(std::make_shared<State>()) {}

std::optional<Nv12FramePool::Buffer> Nv12FramePool::acquire() {
    std::unique_ptr<Planes> planes;
    {
        std::lock_guard guard(state_->mutex);
        // The most recently returned buffer is reused first.
        if (!state_->free.empty()) {
            planes = std::move(state_->free.back());
            state_->free.pop_back();
        } else if (state_->allocated == capacity_) {
            return std::nullopt;
        } else {
            // The slot is reserved under the lock, but the memory is made outside it, so the
            // allocation does not hold up other callers.
            ++state_->allocated;
        }
    }
    if (!planes) {
        const auto lumaBytes = static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height_);
        // The chroma plane has half as many rows, rounded up, each with the luma stride. At
        // 1280x800 that is 1,024,000 + 512,000 bytes in one block.
        const auto chromaBytes =
            static_cast<std::size_t>(stride_) * static_cast<std::size_t>((height_ + 1) / 2);
        try {
            planes = std::make_unique<Planes>();
            planes->bytes.resize(lumaBytes + chromaBytes);
        } catch (...) {
            std::lock_guard guard(state_->mutex);
            --state_->allocated;  // the slot was not filled
            throw;
        }
    }
    Buffer buffer;
    buffer.luma = planes->bytes.data();
    buffer.lumaStride = stride_;
    buffer.chroma =
        planes->bytes.data() + static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height_);
    buffer.chromaStride = stride_;
    std::weak_ptr<State> weak = state_;
    // The deleter holds only a weak reference. A buffer that outlives the pool therefore frees its
    // planes through the unique_ptr instead of touching destroyed state.
    buffer.storage = std::shared_ptr<void>(planes.release(), [weak](void* raw) {
        std::unique_ptr<Planes> returned(static_cast<Planes*>(raw));
        if (auto state = weak.lock()) {
            std::lock_guard guard(state->mutex);
            state->free.push_back(std::move(returned));
        }
    });
    return buffer;
}

std::size_t Nv12FramePool::available() const {
    std::lock_guard guard(state_->mutex);
    // This counts free buffers plus slots not yet allocated.
    return state_->free.size() + (capacity_ - state_->allocated);
}

std::size_t Nv12FramePool::allocated() const {
    std::lock_guard guard(state_->mutex);
    return state_->allocated;
}

}  // namespace platform
