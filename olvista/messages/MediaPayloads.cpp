/*
 * Checks audio frames against the fixed session format, and cuts encoded video frames into chunks
 * placed by offset. A receiver tells the first and last chunk apart by each chunk's offset and the
 * whole frame's size.
 */
#include "olvista/messages/MediaPayloads.hpp"

#include <algorithm>

namespace olvista {

bool AudioFramePayload::isWellFormed() const noexcept {
    if (sampleRate != requiredSampleRate || (channelCount != 1 && channelCount != 2) || frameCount == 0 ||
        frameCount > maximumFrameCount) {
        return false;
    }
    // Example: two channels of 480 frames need exactly 1920 bytes. The channel count is widened
    // first, so the product is computed in size_t.
    return encodedData.size() == std::size_t{channelCount} * frameCount * 2;
}

bool VideoFrameChunk::isFinal() const noexcept {
    std::uint32_t end = 0;
    // An end past 32 bits cannot be compared with the 32-bit total, so such a chunk is reported as
    // not final.
    if (encodedData.size() > UINT32_MAX ||
        __builtin_add_overflow(byteOffset, static_cast<std::uint32_t>(encodedData.size()), &end)) {
        return false;
    }
    return end >= totalByteCount;
}

std::vector<VideoFrameChunk> VideoFrameChunk::chunks(const VideoFramePayload& frame,
                                                     std::int64_t maximumByteCount) {
    const std::size_t length = frame.encodedData.size();
    if (length == 0 || length > maximumFrameByteCount) {
        return {};
    }
    const auto chunkSize = static_cast<std::size_t>(
        maximumByteCount <= 0 ? 1 : std::min(maximumByteCount, maximumChunkByteCount));
    std::vector<VideoFrameChunk> result;
    result.reserve((length + chunkSize - 1) / chunkSize);
    const std::span<const std::uint8_t> bytes = frame.encodedData;
    for (std::size_t offset = 0; offset < length; offset += chunkSize) {
        const auto slice = bytes.subspan(offset, std::min(chunkSize, length - offset));
        result.push_back(VideoFrameChunk{
            .presentationTimestamp = frame.presentationTimestamp,
            .isKeyframe = frame.isKeyframe,
            .totalByteCount = static_cast<std::uint32_t>(length),
            .byteOffset = static_cast<std::uint32_t>(offset),
            .encodedData = {slice.begin(), slice.end()},
        });
    }
    return result;
}

}  // namespace olvista
