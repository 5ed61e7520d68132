/*
 * Text and byte helpers for the pairing records: Unicode-aware trimming with ICU, moving decoded
 * secrets into SecureBytes while zeroing the leftovers, and writing 32-bit length-prefixed fields.
 */
#include "olvista/framed/PairingText.hpp"

#include <string.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <limits>
#include <stdexcept>

namespace olvista::PairingText {

std::string_view trimmingWhitespaceAndNewlines(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // ICU's U8 macros index with int32_t, so the length is clamped to that range.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(
        text.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 codePoint = 0;
        U8_NEXT(bytes, next, length, codePoint);
        // A negative code point marks an ill-formed sequence, and stopping there leaves non-UTF-8
        // bytes in place. For "  ab\n", start ends at 2 and end at 4, giving "ab".
        if (codePoint < 0 || !u_isUWhiteSpace(codePoint)) {
            break;
        }
        start = next;
    }
    std::int32_t end = length;
    while (end > start) {
        std::int32_t previous = end;
        UChar32 codePoint = 0;
        // Using start as the lower bound keeps the backward walk out of bytes already trimmed at
        // the front.
        U8_PREV(bytes, start, previous, codePoint);
        if (codePoint < 0 || !u_isUWhiteSpace(codePoint)) {
            break;
        }
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

platform::SecureBytes takeSecret(std::vector<std::uint8_t>&& bytes) {
    platform::SecureBytes secret(bytes);
    // Writes through a volatile pointer are not dropped as dead stores before the vector is freed.
    volatile std::uint8_t* scrub = bytes.data();
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        scrub[index] = 0;
    }
    return secret;
}

void wipe(std::string& text) noexcept {
    ::explicit_bzero(text.data(), text.size());
}

platform::SecureBytes requiredSecret(const JsonObjectReader& in, std::string_view key) {
    return takeSecret(in.required<std::vector<std::uint8_t>>(key));
}

void writeLengthPrefixed(ByteWriter& out, std::span<const std::uint8_t> bytes) {
    // The size is checked before anything is written, so an oversized field leaves the writer
    // untouched.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("a pairing record field must be shorter than 4 GiB");
    }
    out.writeU32(static_cast<std::uint32_t>(bytes.size()));
    out.writeBytes(bytes);
}

}  // namespace olvista::PairingText
