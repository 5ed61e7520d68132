#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "olvista/core/Error.hpp"

namespace olvista {

// Why a text is not Base64. Decoders accept only the one text that encoding the decoded bytes gives
// back, so a value has exactly one textual form and nothing can hide in blanks or spare bits.
struct Base64Error : Error {
    enum class Code {
        invalidCharacter,  // outside the alphabet (blanks and line breaks included)
        invalidLength,     // a length no encoding produces
        invalidPadding,    // "=" missing, misplaced or too many, or "=" in the unpadded form
        nonZeroSpareBits,  // the last character carries bits beyond the encoded bytes
    };

    explicit Base64Error(Code code);
    Code code;
};

// Base64 of RFC 4648: the standard alphabet ("+", "/") with "=" padding, and the URL alphabet
// ("-", "_") without padding that identifiers use.
struct Base64 {
    static std::string encode(std::span<const std::uint8_t> bytes);
    // Throws Base64Error.
    static std::vector<std::uint8_t> decode(std::string_view text);

    static std::string encodeURL(std::span<const std::uint8_t> bytes);
    // Throws Base64Error; "=", "+" and "/" are refused.
    static std::vector<std::uint8_t> decodeURL(std::string_view text);
};

}  // namespace olvista
