#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace olvista {

// Strict UTF-8 of RFC 3629: overlong forms, surrogate code points (U+D800...U+DFFF) and anything
// above U+10FFFF are refused, as are stray continuation bytes and truncated sequences.
struct UTF8 {
    static bool isValid(std::string_view text) noexcept;
    // The length of the valid sequence starting at `text[index]` (1 for ASCII), or 0 when none does.
    static std::size_t sequenceLength(std::string_view text, std::size_t index) noexcept;
    // The length in UTF-16 code units (two for each code point above U+FFFF), or nothing when the
    // text is not valid UTF-8. Some limits count these units rather than bytes.
    static std::optional<std::size_t> utf16Length(std::string_view text) noexcept;
    // The text with each byte that does not begin a valid sequence replaced by U+FFFD; valid text
    // comes back unchanged.
    static std::string repairing(std::string_view text);
    // The longest prefix of at most `maximumByteCount` bytes that ends on a user-perceived
    // character (extended grapheme cluster) boundary, so an emoji sequence or a letter with its
    // combining marks is kept whole or dropped whole. Empty if the segmentation rules are
    // unavailable, since no cut could then be shown to keep characters whole.
    static std::string prefixOfWholeCharacters(std::string_view text, std::size_t maximumByteCount);
};

}  // namespace olvista
