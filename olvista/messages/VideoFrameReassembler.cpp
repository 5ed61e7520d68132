/*
 * Rebuilds video frames from byte-offset chunks that must arrive in order. Bad or out-of-sequence
 * chunks are not errors: each one drops the frame under way, counts one discard and returns
 * nothing. A chunk at offset 0 always starts a new frame.
 */
#include "olvista/messages/VideoFrameReassembler.hpp"

#include <algorithm>
#include <limits>

namespace olvista {

// The cap is clamped to between 1 and the chunk type's frame limit; zero or a negative value
// becomes 1.
VideoFrameReassembler::VideoFrameReassembler(std::int64_t maximumFrameByteCount)
    : maximumFrameByteCount_(std::clamp<std::int64_t>(
          maximumFrameByteCount, 1, static_cast<std::int64_t>(VideoFrameChunk::maximumFrameByteCount))) {}

// Leaves the discard count untouched, so it carries across frames.
void VideoFrameReassembler::reset() noexcept {
    presentationTimestamp_.reset();
    isKeyframe_ = false;
    totalByteCount_ = 0;
    buffer_.clear();
}

bool VideoFrameReassembler::isAcceptable(const VideoFrameChunk& chunk) const noexcept {
    const std::size_t length = chunk.encodedData.size();
    std::uint64_t end = 0;
    // The end offset is computed in 64 bits with an overflow check and must fit in 32 bits.
    // Example: offset 100 plus 50 bytes gives end 150, which a 120-byte frame rejects.
    if (__builtin_add_overflow(std::uint64_t{chunk.byteOffset}, length, &end) || end > UINT32_MAX) {
        return false;
    }
    return chunk.totalByteCount != 0 && chunk.totalByteCount <= maximumFrameByteCount_ && length != 0 &&
           length <= static_cast<std::size_t>(VideoFrameChunk::maximumChunkByteCount) &&
           end <= chunk.totalByteCount;
}

bool VideoFrameReassembler::continuesFrame(const VideoFrameChunk& chunk) const noexcept {
    // With no frame under way the timestamp is empty and never equals the chunk's, so a mid-frame
    // chunk is discarded. Requiring the offset to equal the bytes held rules out gaps and repeats.
    return presentationTimestamp_ == chunk.presentationTimestamp && isKeyframe_ == chunk.isKeyframe &&
           totalByteCount_ == chunk.totalByteCount && chunk.byteOffset == buffer_.size();
}

void VideoFrameReassembler::discard() noexcept {
    // Saturates at the int64 maximum instead of overflowing.
    if (discardedChunkCount_ < std::numeric_limits<std::int64_t>::max()) {
        ++discardedChunkCount_;
    }
    reset();
}

std::optional<VideoFramePayload> VideoFrameReassembler::accept(const VideoFrameChunk& chunk) {
    if (!isAcceptable(chunk)) {
        discard();
        return std::nullopt;
    }
    if (chunk.byteOffset == 0) {
        // A new frame replaces any partial one; that is ordinary loss, not a broken chunk.
        presentationTimestamp_ = chunk.presentationTimestamp;
        isKeyframe_ = chunk.isKeyframe;
        totalByteCount_ = chunk.totalByteCount;
        buffer_.clear();
        buffer_.reserve(chunk.totalByteCount);
    } else if (!continuesFrame(chunk)) {
        discard();
        return std::nullopt;
    }
    buffer_.insert(buffer_.end(), chunk.encodedData.begin(), chunk.encodedData.end());
    // Every accepted chunk follows on exactly and ends within the total, so the buffer reaches the
    // total and never passes it.
    if (static_cast<std::int64_t>(buffer_.size()) < totalByteCount_) {
        return std::nullopt;
    }
    VideoFramePayload frame{.presentationTimestamp = *presentationTimestamp_,
                            .isKeyframe = isKeyframe_,
                            .encodedData = std::move(buffer_)};
    buffer_ = {};
    reset();
    return frame;
}

}  // namespace olvista
