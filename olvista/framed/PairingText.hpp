#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "olvista/core/ByteWriter.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// Small text and field helpers shared by the pairing records.
namespace PairingText {

// The text without white space and line breaks (Unicode's White_Space code points) at either end.
// Bytes that are not UTF-8 are never trimmed, so the result is always a slice of the input.
std::string_view trimmingWhitespaceAndNewlines(std::string_view text);

// True when the text has 1 to `maximum` UTF-8 bytes.
inline bool hasByteCountWithin(std::string_view text, std::size_t maximum) noexcept {
    return !text.empty() && text.size() <= maximum;
}

// The bytes moved into SecureBytes; the temporary is wiped, so no copy lingers in freed memory.
platform::SecureBytes takeSecret(std::vector<std::uint8_t>&& bytes);

// Overwrites the text with zeros (it held a secret), keeping its length.
void wipe(std::string& text) noexcept;

// A byte-string member read straight into SecureBytes; the decoded temporary is wiped.
platform::SecureBytes requiredSecret(const JsonObjectReader& in, std::string_view key);

// Writes the 32-bit big-endian byte count of `bytes` and the bytes; 4 GiB or more throws
// std::length_error.
void writeLengthPrefixed(ByteWriter& out, std::span<const std::uint8_t> bytes);

}  // namespace PairingText

}  // namespace olvista
