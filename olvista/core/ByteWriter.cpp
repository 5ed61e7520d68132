/*
 * Appends integers most significant byte first; writeU64 is two writeU32 calls, high half first,
 * and text goes in as raw bytes with no length or terminator.
 */
#include "olvista/core/ByteWriter.hpp"

namespace olvista {

void ByteWriter::writeU16(std::uint16_t value) {
    bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(value));
}

void ByteWriter::writeU32(std::uint32_t value) {
    // Shifts 24, 16, 8, 0: 0x11223344 appends 11, 22, 33, 44.
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void ByteWriter::writeU64(std::uint64_t value) {
    writeU32(static_cast<std::uint32_t>(value >> 32));
    writeU32(static_cast<std::uint32_t>(value));
}

void ByteWriter::writeText(std::string_view text) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    bytes_.insert(bytes_.end(), data, data + text.size());
}

}  // namespace olvista
