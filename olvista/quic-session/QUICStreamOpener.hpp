#pragma once

#include <cstdint>
#include <optional>

namespace olvista {

// A side of a QUIC session: the one that opened a stream, sends on it, or plays a local role.
enum class QUICStreamOpener : std::uint8_t {
    client = 1,
    host = 2,
};

// The side for a wire byte; none for any byte but 1 and 2.
constexpr std::optional<QUICStreamOpener> quicStreamOpener(std::uint8_t rawValue) noexcept {
    if (rawValue < 1 || rawValue > 2) {
        return std::nullopt;
    }
    return static_cast<QUICStreamOpener>(rawValue);
}

}  // namespace olvista
