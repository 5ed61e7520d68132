#pragma once

#include <cstdint>
#include <optional>

namespace olvista {

// Why a session handshake runs. Its raw value is its wire byte.
enum class QUICHandshakePurpose : std::uint8_t {
    normalSession = 1,
    // Only proves the transport; it may carry no policy wish.
    transportCheck = 2,
};

constexpr std::optional<QUICHandshakePurpose> quicHandshakePurpose(std::uint8_t rawValue) noexcept {
    switch (rawValue) {
        case 1:
            return QUICHandshakePurpose::normalSession;
        case 2:
            return QUICHandshakePurpose::transportCheck;
        default:
            return std::nullopt;
    }
}

// The client's two wishes for a session. On the wire one byte: bit 0 the display, bit 1 the
// cursor, the other bits zero.
struct QUICSessionPolicy {
    bool wantsDisplayHidden = false;
    bool wantsHostCursorHidden = false;

    static constexpr std::uint8_t maximumWireByte = 3;

    constexpr std::uint8_t wireByte() const noexcept {
        return static_cast<std::uint8_t>((wantsDisplayHidden ? 1 : 0) | (wantsHostCursorHidden ? 2 : 0));
    }
    // Nothing for a byte with any of bits 2...7 set.
    static constexpr std::optional<QUICSessionPolicy> fromWireByte(std::uint8_t byte) noexcept {
        if (byte > maximumWireByte) {
            return std::nullopt;
        }
        return QUICSessionPolicy{(byte & 1) != 0, (byte & 2) != 0};
    }
    constexpr bool isEmpty() const noexcept { return !wantsDisplayHidden && !wantsHostCursorHidden; }

    bool operator==(const QUICSessionPolicy&) const = default;
};

}  // namespace olvista
