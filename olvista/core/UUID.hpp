#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace olvista {

// A 128-bit identifier of sessions, operations and windows. Its text form is 36 characters:
// hexadecimal digits in groups of 8-4-4-4-12 separated by hyphens, written in upper case and read in
// either case.
struct UUID {
    static constexpr std::size_t byteCount = 16;
    static constexpr std::size_t textLength = 36;

    std::array<std::uint8_t, byteCount> bytes{};

    static UUID fromBytes(std::span<const std::uint8_t, byteCount> bytes) noexcept;
    // Nothing unless `text` is exactly the hyphenated form (no braces, blanks or "urn:uuid:").
    static std::optional<UUID> parse(std::string_view text) noexcept;

    std::string toString() const;

    auto operator<=>(const UUID&) const = default;
};

}  // namespace olvista

template <>
struct std::hash<olvista::UUID> {
    std::size_t operator()(const olvista::UUID& uuid) const noexcept;
};
