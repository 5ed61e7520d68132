/*
 * Reads big-endian integers and byte views from a span, checking each read's length before moving
 * the position. A short input calls the optional handler, then throws Truncated.
 */
#include "olvista/core/ByteReader.hpp"

namespace olvista {

void ByteReader::truncated() const {
    if (onTruncated_ != nullptr) {
        onTruncated_();
    }
    throw Truncated();
}

void ByteReader::require(std::size_t count) {
    // canRead compares count with what remains, so a huge count cannot wrap past the end.
    if (!canRead(count)) {
        truncated();
    }
}

std::uint8_t ByteReader::readU8() {
    require(1);
    return bytes_[position_++];
}

std::uint16_t ByteReader::readU16() {
    require(2);
    const auto* p = bytes_.data() + position_;
    position_ += 2;
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t ByteReader::readU32() {
    require(4);
    const auto* p = bytes_.data() + position_;
    position_ += 4;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::uint64_t ByteReader::readU64() {
    const std::uint64_t high = readU32();
    // The high word is read first, as its own statement. With only 4 bytes left, those four are
    // read and the position moves by 4 before the second read throws.
    return (high << 32) | readU32();
}

std::span<const std::uint8_t> ByteReader::readBytes(std::size_t count) {
    require(count);
    auto view = bytes_.subspan(position_, count);
    position_ += count;
    return view;
}

std::span<const std::uint8_t> ByteReader::readRemaining() noexcept {
    auto view = bytes_.subspan(position_);
    position_ = bytes_.size();
    return view;
}

void ByteReader::skip(std::size_t count) {
    require(count);
    position_ += count;
}

}  // namespace olvista
