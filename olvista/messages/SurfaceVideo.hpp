#pragma once

#include <cstdint>
#include <vector>

#include "olvista/framed/FrameCodec.hpp"
#include "olvista/messages/MediaPayloads.hpp"
#include "olvista/messages/StreamConfiguration.hpp"

namespace olvista {

// The video configuration of one per-window surface. Cannot be made for surface 0, for a codec
// other than HEVC with alpha (the framed codec's `invalidSurfaceVideo`), or for a configuration that fails
// the wire check with alpha video allowed (that check's error).
struct SurfaceVideoConfiguration {
    SurfaceVideoConfiguration(std::uint32_t surfaceIdentifier, control_message::StreamConfig configuration);

    std::uint32_t surfaceIdentifier;
    control_message::StreamConfig configuration;

    bool operator==(const SurfaceVideoConfiguration&) const = default;
};

// A chunk of a per-window surface's video frame; cannot be made for surface 0.
struct SurfaceVideoChunk {
    SurfaceVideoChunk(std::uint32_t surfaceIdentifier, VideoFrameChunk chunk);

    std::uint32_t surfaceIdentifier;
    VideoFrameChunk chunk;

    // The frame's chunks, each for the surface. A frame that gives no chunks gives an empty list,
    // even for surface 0; otherwise surface 0 fails.
    static std::vector<SurfaceVideoChunk> chunks(const VideoFramePayload& frame,
                                                 std::uint32_t surfaceIdentifier,
                                                 std::int64_t maximumByteCount);

    bool operator==(const SurfaceVideoChunk&) const = default;
};

}  // namespace olvista
