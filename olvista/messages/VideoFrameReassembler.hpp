#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "olvista/messages/MediaPayloads.hpp"

namespace olvista {

// Rebuilds video frames from chunks that arrive in offset order. A chunk that does not continue
// the frame in progress is counted and drops that frame; a chunk at offset 0 always starts anew.
// Owned by one receiver; not thread-safe.
class VideoFrameReassembler {
public:
    explicit VideoFrameReassembler(std::int64_t maximumFrameByteCount);

    // The completed frame when `chunk` finishes one, else nothing.
    std::optional<VideoFramePayload> accept(const VideoFrameChunk& chunk);
    // Drops the frame in progress; the discard count is kept.
    void reset() noexcept;

    bool isAssembling() const noexcept { return presentationTimestamp_.has_value(); }
    std::int64_t discardedChunkCount() const noexcept { return discardedChunkCount_; }
    std::int64_t maximumFrameByteCount() const noexcept { return maximumFrameByteCount_; }

private:
    bool isAcceptable(const VideoFrameChunk& chunk) const noexcept;
    bool continuesFrame(const VideoFrameChunk& chunk) const noexcept;
    void discard() noexcept;

    std::int64_t maximumFrameByteCount_;
    std::int64_t discardedChunkCount_ = 0;
    std::optional<std::uint64_t> presentationTimestamp_;
    bool isKeyframe_ = false;
    std::int64_t totalByteCount_ = 0;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace olvista
