#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

// One picture in NV12 (a full-resolution luma plane and a half-resolution interleaved CbCr plane),
// video range, as the capture produces it and the encoder consumes it. The planes stay valid while
// `storage` lives; the capture hands out pooled buffers this way, so holding a frame holds a slot
// of its pool.
struct VideoFrame {
    int width = 0;
    int height = 0;
    const std::uint8_t* luma = nullptr;
    int lumaStride = 0;
    const std::uint8_t* chroma = nullptr;
    int chromaStride = 0;
    // Absent when the source had no usable time; negative values count as absent too.
    std::optional<std::int64_t> presentationTimestampNanoseconds;
    std::optional<std::int64_t> durationNanoseconds;
    std::shared_ptr<const void> storage;
};

using VideoFramePtr = std::shared_ptr<const VideoFrame>;

// An NV12 frame that owns its planes (for probe pictures and tests); `fill` writes the planes once.
using VideoFrameFill =
    std::function<void(std::uint8_t* luma, int lumaStride, std::uint8_t* chroma, int chromaStride)>;
VideoFramePtr makeOwnedVideoFrame(int width, int height, const VideoFrameFill& fill);

}  // namespace platform
