#pragma once

#include <cstdint>
#include <optional>

#include "olvista/core/JsonCoding.hpp"

namespace olvista {

// What kind of host answers on a QUIC connection: a logged-in desktop or the login-window host.
// It travels as its raw value: one byte in binary records, a number in JSON.
enum class QUICEndpointRole : std::uint8_t {
    desktop = 1,
    lockedAccess = 2,
};

// The role with this raw value, or nothing for 0 and 3...255.
constexpr std::optional<QUICEndpointRole> quicEndpointRole(std::uint8_t rawValue) noexcept {
    switch (rawValue) {
        case 1:
            return QUICEndpointRole::desktop;
        case 2:
            return QUICEndpointRole::lockedAccess;
        default:
            return std::nullopt;
    }
}

constexpr std::uint8_t rawValue(QUICEndpointRole role) noexcept {
    return static_cast<std::uint8_t>(role);
}

template <>
struct JsonCoding<QUICEndpointRole> {
    static void write(JsonValueWriter& out, QUICEndpointRole role) { out.writeInteger(rawValue(role)); }
    static QUICEndpointRole read(const JsonValue& in) {
        const auto role = quicEndpointRole(in.readInteger<std::uint8_t>());
        if (!role) {
            in.fail(DecodingError::Code::dataCorrupted, "unknown endpoint role");
        }
        return *role;
    }
};

}  // namespace olvista
