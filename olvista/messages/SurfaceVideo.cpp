/*
 * Builds the per-window surface video messages and refuses surface 0 by throwing the framed
 * codec's invalidSurfaceVideo error.
 */
#include "olvista/messages/SurfaceVideo.hpp"

namespace olvista {
namespace {

[[noreturn]] void invalidSurfaceVideo() {
    throw FrameCodec::CodecError(FrameCodec::CodecError::Code::invalidSurfaceVideo);
}

}  // namespace

SurfaceVideoConfiguration::SurfaceVideoConfiguration(std::uint32_t surfaceIdentifier,
                                                     control_message::StreamConfig configuration)
    : surfaceIdentifier(surfaceIdentifier), configuration(std::move(configuration)) {
    // Uses this->configuration because the parameter of that name has already been moved into the
    // member. Surface and codec are checked before the wire check, so their errors take precedence
    // over its errors.
    if (surfaceIdentifier == 0 || this->configuration.codec != control_message::VideoCodec::hevcWithAlpha) {
        invalidSurfaceVideo();
    }
    control_message::validateStreamConfiguration(this->configuration, true);
}

SurfaceVideoChunk::SurfaceVideoChunk(std::uint32_t surfaceIdentifier, VideoFrameChunk chunk)
    : surfaceIdentifier(surfaceIdentifier), chunk(std::move(chunk)) {
    if (surfaceIdentifier == 0) {
        invalidSurfaceVideo();
    }
}

std::vector<SurfaceVideoChunk> SurfaceVideoChunk::chunks(const VideoFramePayload& frame,
                                                         std::uint32_t surfaceIdentifier,
                                                         std::int64_t maximumByteCount) {
    auto frameChunks = VideoFrameChunk::chunks(frame, maximumByteCount);
    // Checked once up front, so surface 0 fails before any element is built; an empty chunk list
    // skips this check and returns empty.
    if (!frameChunks.empty() && surfaceIdentifier == 0) {
        invalidSurfaceVideo();
    }
    std::vector<SurfaceVideoChunk> result;
    result.reserve(frameChunks.size());
    for (auto& chunk : frameChunks) {
        // Each element goes through the constructor, which repeats the non-zero surface check.
        result.emplace_back(surfaceIdentifier, std::move(chunk));
    }
    return result;
}

}  // namespace olvista
