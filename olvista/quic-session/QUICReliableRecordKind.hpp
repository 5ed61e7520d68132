#pragma once

#include <cstdint>
#include <optional>

namespace olvista {

// What a record's payload is; the raw value is the record header's kind byte.
enum class QUICReliableRecordKind : std::uint8_t {
    handshake = 1,
    control = 2,
    video = 3,
    audio = 4,
    transfer = 5,
};

// The kind for a wire byte; none for 0 or any byte past the last kind.
constexpr std::optional<QUICReliableRecordKind> quicReliableRecordKind(std::uint8_t rawValue) noexcept {
    if (rawValue < 1 || rawValue > 5) {
        return std::nullopt;
    }
    return static_cast<QUICReliableRecordKind>(rawValue);
}

}  // namespace olvista
