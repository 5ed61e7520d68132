#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "olvista/core/ProtocolLimits.hpp"

namespace olvista {

// One frame of linear PCM audio as the session carries it. The constructor checks nothing; the
// carriers accept only frames for which `isWellFormed()` holds.
struct AudioFramePayload {
    static constexpr std::uint32_t requiredSampleRate = 48000;
    static constexpr std::uint32_t maximumFrameCount = 8192;

    std::uint64_t presentationTimestamp = 0;
    std::uint64_t sequenceNumber = 0;
    std::uint32_t sampleRate = 0;
    std::uint8_t channelCount = 0;
    std::uint32_t frameCount = 0;
    std::vector<std::uint8_t> encodedData;

    // 48 kHz, one or two channels, 1 to 8192 frames and exactly two bytes per sample.
    bool isWellFormed() const noexcept;

    bool operator==(const AudioFramePayload&) const = default;
};

// One encoded access unit of video.
struct VideoFramePayload {
    struct Flag {
        static constexpr std::uint8_t keyframe = 0x01;
    };

    std::uint64_t presentationTimestamp = 0;
    bool isKeyframe = false;
    std::vector<std::uint8_t> encodedData;

    bool operator==(const VideoFramePayload&) const = default;
};

// A slice of a video frame, placed by its byte offset within the whole frame.
struct VideoFrameChunk {
    static constexpr std::uint32_t defaultByteCount = 65536;
    // No chunk carries more than this, whatever the caller asks for.
    static constexpr std::int64_t maximumChunkByteCount = ProtocolLimits::maximumVideoChunkByteCount;
    // Frames larger than this are not chunked at all.
    static constexpr auto maximumFrameByteCount =
        static_cast<std::size_t>(ProtocolLimits::maximumReconstructedVideoFrameByteCount);

    std::uint64_t presentationTimestamp = 0;
    bool isKeyframe = false;
    std::uint32_t totalByteCount = 0;
    std::uint32_t byteOffset = 0;
    std::vector<std::uint8_t> encodedData;

    bool isInitial() const noexcept { return byteOffset == 0; }
    // False when the end of the chunk does not fit in 32 bits.
    bool isFinal() const noexcept;

    // The frame cut into chunks of min(maximumByteCount, 256 KiB) bytes (1 byte when the maximum
    // is not positive), in offset order. An empty or over-large frame gives no chunks.
    static std::vector<VideoFrameChunk> chunks(const VideoFramePayload& frame, std::int64_t maximumByteCount);

    bool operator==(const VideoFrameChunk&) const = default;
};

}  // namespace olvista
