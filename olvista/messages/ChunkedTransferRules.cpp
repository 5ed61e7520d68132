/*
 * Checks the shape of one chunk of a chunked transfer and cuts a byte buffer into fixed-size
 * chunks. The sender uses chunkCount and chunk to split its data, and the receiver passes each
 * chunk's fields to isValidChunk together with its own limits.
 */
#include "olvista/messages/ChunkedTransferRules.hpp"

#include <algorithm>

namespace olvista::chunked_transfer {

bool isValidChunk(std::int64_t totalByteCount, std::int64_t chunkCount, std::int64_t chunkIndex,
                  std::size_t dataByteCount, std::int64_t maximumTotal, std::int64_t maximumCount) noexcept {
    if (totalByteCount < 1 || totalByteCount > maximumTotal) {
        return false;
    }
    // Requiring the total to be at least the count guarantees that every chunk can carry at least
    // one byte.
    if (chunkCount < 1 || chunkCount > maximumCount || totalByteCount < chunkCount) {
        return false;
    }
    if (chunkIndex < 0 || chunkIndex >= chunkCount) {
        return false;
    }
    if (dataByteCount == 0 || dataByteCount > static_cast<std::size_t>(chunkByteCount) ||
        dataByteCount > static_cast<std::size_t>(totalByteCount)) {
        return false;
    }
    // The count is already bounded by a small maximum, so the product stays far from overflow.
    return chunkCount * chunkByteCount >= totalByteCount;
}

std::int64_t chunkCount(std::size_t byteCount) noexcept {
    // Rounds up: 262,145 bytes gives (262,145 + 262,143) / 262,144 = 2 chunks, and 0 bytes gives
    // 0.
    return static_cast<std::int64_t>((byteCount + static_cast<std::size_t>(chunkByteCount) - 1) /
                                     static_cast<std::size_t>(chunkByteCount));
}

std::span<const std::uint8_t> chunk(std::span<const std::uint8_t> data, std::int64_t index) noexcept {
    if (index < 0 || index >= chunkCount(data.size())) {
        return {};
    }
    const auto begin = static_cast<std::size_t>(index) * static_cast<std::size_t>(chunkByteCount);
    const auto end = std::min(begin + static_cast<std::size_t>(chunkByteCount), data.size());
    return data.subspan(begin, end - begin);
}

}  // namespace olvista::chunked_transfer
