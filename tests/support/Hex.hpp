/*
 * fromHex reads two digits per byte, high digit first, accepting either case. toHex always writes
 * lowercase, so a mixed-case vector comes back lowercase. bytesOf copies each char of the text as
 * one byte.
 */
#pragma once

// Hex text to bytes and back, for writing golden vectors in tests.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
    const auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9')
            return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f')
            return static_cast<std::uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F')
            return static_cast<std::uint8_t>(c - 'A' + 10);
        // Any other character, such as a space or "0x", makes the whole parse throw.
        throw std::invalid_argument("not a hex digit");
    };
    // An odd length is refused before the loop, which reads hex[i + 1] and so needs complete
    // pairs.
    if (hex.size() % 2 != 0) {
        throw std::invalid_argument("odd hex length");
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // For "A5", nibble('A') is 10, shifted to 0xA0, then or-ed with 5, giving 0xA5.
        bytes.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return bytes;
}

inline std::string toHex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const auto byte : bytes) {
        // For 0xA5, byte >> 4 is 10, which picks 'a', and byte & 0x0F is 5, which picks '5'.
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0F]);
    }
    return hex;
}

inline std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

}  // namespace testsupport
