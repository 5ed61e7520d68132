#include "platform/capture/Nv12FramePool.hpp"

namespace platform {

Nv12FramePool::Nv12FramePool(int width, int height, std::size_t capacity)
    : width_(width), height_(height), stride_((width + 63) & ~63), state_(std::make_shared<State>()) {
    const auto lumaBytes = static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height);
    const auto chromaBytes = static_cast<std::size_t>(stride_) * static_cast<std::size_t>((height + 1) / 2);
    for (std::size_t i = 0; i < capacity; ++i) {
        auto planes = std::make_unique<Planes>();
        planes->bytes.resize(lumaBytes + chromaBytes);
        state_->free.push_back(std::move(planes));
    }
}

std::optional<Nv12FramePool::Buffer> Nv12FramePool::acquire() {
    std::unique_ptr<Planes> planes;
    {
        std::lock_guard guard(state_->mutex);
        if (state_->free.empty()) {
            return std::nullopt;
        }
        planes = std::move(state_->free.back());
        state_->free.pop_back();
    }
    Buffer buffer;
    buffer.luma = planes->bytes.data();
    buffer.lumaStride = stride_;
    buffer.chroma =
        planes->bytes.data() + static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height_);
    buffer.chromaStride = stride_;
    std::weak_ptr<State> weak = state_;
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
    return state_->free.size();
}

}  // namespace platform
