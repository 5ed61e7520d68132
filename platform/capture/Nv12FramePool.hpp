#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/encoder/VideoFrame.hpp"

namespace platform {

// A bounded set of NV12 picture buffers. A buffer returns to the pool when the last frame that
// holds it goes away, so the pool must cover every frame that can be alive at once: the one kept
// for keyframe re-encodes, the one waiting in the encoder's mailbox, the one being admitted, those
// the encoder holds, and the one being captured. Buffers are made only when none is free, and the
// one freed last is handed out first, so a session that never has them all alive at once never
// has them all in memory (each is 1.5 MB at 1280x800).
class Nv12FramePool {
public:
    struct Buffer {
        std::uint8_t* luma = nullptr;
        int lumaStride = 0;
        std::uint8_t* chroma = nullptr;
        int chromaStride = 0;
        std::shared_ptr<void> storage;  // hand this to the frame
    };

    static constexpr std::size_t defaultCapacity = 8;

    Nv12FramePool(int width, int height, std::size_t capacity = defaultCapacity);

    // A free buffer, or none when every buffer is in use.
    std::optional<Buffer> acquire();
    // How many more can be acquired now: those free and those not made yet.
    std::size_t available() const;
    // How many buffers have been made so far.
    std::size_t allocated() const;

    int width() const { return width_; }
    int height() const { return height_; }

private:
    struct Planes {
        std::vector<std::uint8_t> bytes;
    };
    struct State {
        std::mutex mutex;
        std::vector<std::unique_ptr<Planes>> free;
        std::size_t allocated = 0;
    };

    int width_;
    int height_;
    int stride_;
    std::size_t capacity_;
    std::shared_ptr<State> state_;
};

}  // namespace platform
