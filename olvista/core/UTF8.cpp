/*
 * Validates and measures UTF-8 text byte by byte, and cuts it at character boundaries.
 * sequenceLength gives the length of the well-formed sequence that starts at one position, or 0.
 * utf16Length walks it over the text, counting two UTF-16 units per four-byte sequence and failing
 * on the first 0, and isValid reuses that walk. repairing puts U+FFFD in place of each bad byte.
 * prefixOfWholeCharacters instead asks ICU for user-perceived character boundaries.
 */
#include "olvista/core/UTF8.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <cstdint>
#include <memory>

namespace olvista {

// The ranges of the second byte exclude overlong forms (E0, F0), surrogates (ED) and code points
// past U+10FFFF (F4).
std::size_t UTF8::sequenceLength(std::string_view text, std::size_t index) noexcept {
    // Callers pass index < text.size(); bytes after the lead are read only after the length check
    // below.
    const auto byteAt = [&](std::size_t offset) { return static_cast<std::uint8_t>(text[index + offset]); };
    const std::uint8_t lead = byteAt(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    std::uint8_t secondLow = 0x80;
    std::uint8_t secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Example: E0 80 80 would encode a code point below U+0800 in three bytes, so after E0 the
        // second byte must be at least A0, and this input yields 0.
        if (lead == 0xE0) {
            secondLow = 0xA0;
        } else if (lead == 0xED) {
            secondHigh = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            secondLow = 0x90;
        } else if (lead == 0xF4) {
            secondHigh = 0x8F;
        }
    } else {
        return 0;  // continuation byte, C0/C1 (always overlong) or F5...FF
    }
    // Checked before any continuation byte is read, so a sequence cut off at the end of the text
    // is rejected without reading past it.
    if (text.size() - index < length) {
        return 0;
    }
    if (byteAt(1) < secondLow || byteAt(1) > secondHigh) {
        return 0;
    }
    for (std::size_t offset = 2; offset < length; ++offset) {
        if ((byteAt(offset) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

bool UTF8::isValid(std::string_view text) noexcept {
    return utf16Length(text).has_value();
}

std::optional<std::size_t> UTF8::utf16Length(std::string_view text) noexcept {
    std::size_t units = 0;
    for (std::size_t index = 0; index < text.size();) {
        const std::size_t length = sequenceLength(text, index);
        if (length == 0) {
            return std::nullopt;
        }
        // Example: an ASCII letter, U+20AC and U+1F600 take 1, 3 and 4 bytes and give 1 + 1 + 2 =
        // 4 units.
        units += length == 4 ? 2 : 1;
        index += length;
    }
    return units;
}

std::string UTF8::repairing(std::string_view text) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string repaired;
    repaired.reserve(text.size());
    for (std::size_t index = 0; index < text.size();) {
        const std::size_t length = sequenceLength(text, index);
        if (length == 0) {
            repaired += replacement;
            // Advancing one byte lets the next byte be judged on its own, so a truncated E2 82 at
            // the end becomes two replacement characters.
            ++index;
        } else {
            repaired += text.substr(index, length);
            index += length;
        }
    }
    return repaired;
}

std::string UTF8::prefixOfWholeCharacters(std::string_view text, std::size_t maximumByteCount) {
    // Text that already fits is returned whole without validation, so invalid bytes pass through
    // here.
    if (text.size() <= maximumByteCount) {
        return std::string(text);
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> utf8(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status), &utext_close);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> characters(
        ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), &ubrk_close);
    if (U_SUCCESS(status)) {
        ubrk_setUText(characters.get(), utf8.get(), &status);
    }
    // A failure in opening the text, opening the iterator or attaching the two yields an empty
    // string.
    if (U_FAILURE(status)) {
        return std::string();
    }
    // Over UTF-8 text the boundaries are byte offsets, so the cut is a prefix of the input.
    std::size_t kept = 0;
    // Keeps the last boundary that still fits. If even the first character is too long, kept stays
    // 0: "e" followed by a combining accent is three bytes but one character, so a limit of 2
    // returns an empty string.
    for (std::int32_t boundary = ubrk_next(characters.get());
         boundary != UBRK_DONE && static_cast<std::size_t>(boundary) <= maximumByteCount;
         boundary = ubrk_next(characters.get())) {
        kept = static_cast<std::size_t>(boundary);
    }
    return std::string(text.substr(0, kept));
}

}  // namespace olvista
