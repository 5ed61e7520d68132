/*
 * Converts UUIDs between their 16 raw bytes and the 36-character hyphenated text, and hashes them
 * for unordered containers. Parsing accepts either letter case but nothing other than hex pairs
 * and hyphens in fixed places. Printing always writes upper case, so parsing and printing again
 * may change the case but never the value.
 */
#include "olvista/core/UUID.hpp"

#include <algorithm>
#include <string_view>

namespace olvista {
namespace {

// Positions of the hyphens in the text form.
constexpr bool isHyphenPosition(std::size_t index) {
    // Positions 8, 13, 18 and 23 follow the 8-4-4-4-12 grouping: eight digits, a hyphen, four
    // digits, a hyphen, and so on.
    return index == 8 || index == 13 || index == 18 || index == 23;
}

// Returns -1 for any non-hex character so parse can refuse the whole text.
int hexValue(char character) noexcept {
    if (character >= '0' && character <= '9') {
        return character - '0';
    }
    if (character >= 'A' && character <= 'F') {
        return character - 'A' + 10;
    }
    if (character >= 'a' && character <= 'f') {
        return character - 'a' + 10;
    }
    return -1;
}

}  // namespace

UUID UUID::fromBytes(std::span<const std::uint8_t, byteCount> bytes) noexcept {
    UUID uuid;
    std::copy(bytes.begin(), bytes.end(), uuid.bytes.begin());
    return uuid;
}

std::optional<UUID> UUID::parse(std::string_view text) noexcept {
    if (text.size() != textLength) {
        return std::nullopt;
    }
    UUID uuid;
    std::size_t byteIndex = 0;
    // The index steps 1 over a hyphen and 2 over a hex pair. Pairs never straddle a hyphen
    // position, so text[index + 1] stays inside the 36 characters and exactly 16 bytes are filled.
    for (std::size_t index = 0; index < textLength;) {
        if (isHyphenPosition(index)) {
            if (text[index] != '-') {
                return std::nullopt;
            }
            ++index;
            continue;
        }
        const int high = hexValue(text[index]);
        const int low = hexValue(text[index + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        uuid.bytes[byteIndex++] = static_cast<std::uint8_t>((high << 4) | low);
        index += 2;
    }
    return uuid;
}

std::string UUID::toString() const {
    constexpr std::string_view digits = "0123456789ABCDEF";
    std::string text;
    text.reserve(textLength);
    for (std::size_t index = 0; index < byteCount; ++index) {
        // A hyphen written before bytes 4, 6, 8 and 10 lands at text positions 8, 13, 18 and 23,
        // the places parse expects.
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            text += '-';
        }
        text += digits[bytes[index] >> 4];
        text += digits[bytes[index] & 0x0F];
    }
    return text;
}

}  // namespace olvista

std::size_t std::hash<olvista::UUID>::operator()(const olvista::UUID& uuid) const noexcept {
    // The bytes are random or hashed already; folding them is enough for a table.
    std::uint64_t value = 0;
    for (const auto byte : uuid.bytes) {
        // Each step multiplies by a fixed odd constant modulo 2^64 and then XORs in the next byte,
        // so both byte values and their order change the result.
        value = (value * 0x100000001B3ull) ^ byte;
    }
    return static_cast<std::size_t>(value);
}
