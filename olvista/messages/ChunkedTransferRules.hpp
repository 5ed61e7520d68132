#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace olvista::chunked_transfer {

// Clipboard items, shared-clipboard representations and screenshots travel in chunks of this size;
// only the last may be shorter.
inline constexpr std::int64_t chunkByteCount = 262'144;

// The shape rules every chunk of these transfers follows: a total of 1 to `maximumTotal` bytes in
// 1 to `maximumCount` chunks, at least one byte per chunk, an index below the count, a non-empty
// chunk of at most one chunk size and at most the total, and enough chunks to carry the total.
bool isValidChunk(std::int64_t totalByteCount, std::int64_t chunkCount, std::int64_t chunkIndex,
                  std::size_t dataByteCount, std::int64_t maximumTotal, std::int64_t maximumCount) noexcept;

// The number of chunks `byteCount` bytes are cut into (0 for none).
std::int64_t chunkCount(std::size_t byteCount) noexcept;

// The bytes of chunk `index`, or an empty span when the index is outside the data.
std::span<const std::uint8_t> chunk(std::span<const std::uint8_t> data, std::int64_t index) noexcept;

}  // namespace olvista::chunked_transfer
