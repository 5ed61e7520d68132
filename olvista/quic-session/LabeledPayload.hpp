#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace olvista {

// The one byte string every digest, MAC and signature input of the protocol is built from: the
// label's UTF-8 bytes, one 0x00 byte, then each part as a big-endian 32-bit length followed by its
// bytes. The lengths make the split between parts unambiguous, and the label keeps one proof from
// ever being replayed as another.
//
// A part of 4 GiB or more cannot be described by its length field; that is a caller's mistake and
// throws std::length_error rather than producing an input a peer would read differently.
std::vector<std::uint8_t> labeledPayload(std::string_view label,
                                         std::span<const std::span<const std::uint8_t>> parts);

inline std::vector<std::uint8_t> labeledPayload(std::string_view label,
                                                std::initializer_list<std::span<const std::uint8_t>> parts) {
    return labeledPayload(label, std::span<const std::span<const std::uint8_t>>(parts.begin(), parts.size()));
}

// The UTF-8 bytes of a text, as a part of a labelled payload.
inline std::span<const std::uint8_t> textBytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace olvista
