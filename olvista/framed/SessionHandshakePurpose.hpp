#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "olvista/core/JsonCoding.hpp"

namespace olvista {

// Why a handshake is run. With a single case the purpose never differs between the two sides,
// so the handshakes carry it but never compare it. In JSON it is its raw value, a string.
enum class SessionHandshakePurpose {
    session,
};

inline constexpr std::string_view sessionHandshakePurposeSessionRawValue = "session";

inline constexpr std::string_view rawValue(SessionHandshakePurpose) {
    return sessionHandshakePurposeSessionRawValue;
}

// The purpose with exactly this raw value (case matters), or nothing.
inline constexpr std::optional<SessionHandshakePurpose> sessionHandshakePurpose(std::string_view text) {
    if (text == sessionHandshakePurposeSessionRawValue) {
        return SessionHandshakePurpose::session;
    }
    return std::nullopt;
}

template <>
struct JsonTextEnumeration<SessionHandshakePurpose> {
    static constexpr std::array<std::pair<SessionHandshakePurpose, std::string_view>, 1> cases{{
        {SessionHandshakePurpose::session, sessionHandshakePurposeSessionRawValue},
    }};
};

}  // namespace olvista
