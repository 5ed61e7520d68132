#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "olvista/core/Error.hpp"

namespace olvista {

// A bounds-checked cursor over big-endian bytes, the one way decoders read outside input.
//
// A read past the end never touches memory outside the span: it calls the reader's truncation
// handler, which throws the codec's own length error. Without a handler the reader throws
// `ByteReader::Truncated`. Reads return views into the input, so nothing is allocated.
class ByteReader {
public:
    struct Truncated : Error {
        Truncated() : Error("input ended before the value") {}
    };

    // Called when a read would run past the end. Must throw; if it returns, `Truncated` is thrown.
    using TruncationHandler = void (*)();

    explicit ByteReader(std::span<const std::uint8_t> bytes, TruncationHandler onTruncated = nullptr) noexcept
        : bytes_(bytes), onTruncated_(onTruncated) {}

    std::uint8_t readU8();
    std::uint16_t readU16();
    std::uint32_t readU32();
    std::uint64_t readU64();

    // The next `count` bytes as a view into the input.
    std::span<const std::uint8_t> readBytes(std::size_t count);
    // Everything not yet read, as a view; leaves the reader at the end.
    std::span<const std::uint8_t> readRemaining() noexcept;
    void skip(std::size_t count);

    std::size_t position() const noexcept { return position_; }
    std::size_t remaining() const noexcept { return bytes_.size() - position_; }
    bool atEnd() const noexcept { return position_ == bytes_.size(); }
    bool canRead(std::size_t count) const noexcept { return count <= remaining(); }

private:
    void require(std::size_t count);
    [[noreturn]] void truncated() const;

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
    TruncationHandler onTruncated_;
};

}  // namespace olvista
