#pragma once

#include <cstdint>
#include <optional>

namespace olvista {

// What a reliable QUIC stream carries; the raw value is the stream header's kind byte.
enum class QUICStreamKind : std::uint8_t {
    interactive = 1,
    video = 2,
    audio = 3,
    transfer = 4,
    priority = 5,
    bulk = 6,
};

// The kind for a wire byte; none for 0 or any byte past the last kind.
constexpr std::optional<QUICStreamKind> quicStreamKind(std::uint8_t rawValue) noexcept {
    if (rawValue < 1 || rawValue > 6) {
        return std::nullopt;
    }
    return static_cast<QUICStreamKind>(rawValue);
}

}  // namespace olvista
