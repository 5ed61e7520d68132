/*
 * Gives each handshake state error a message made of "QUIC handshake state: " and the code's name.
 */
#include "olvista/quic-session/QUICHandshakeStateError.hpp"

#include <array>
#include <string>

namespace olvista {

QUICHandshakeStateError::QUICHandshakeStateError(Code code)
    : Error(std::string("QUIC handshake state: ") + name(code)), code(code) {}

const char* QUICHandshakeStateError::name(Code code) noexcept {
    // Indexed by the code's value, so the order must follow the enum. The bounds check below turns
    // any value past the eight names into "unknown".
    static constexpr std::array<const char*, 8> names{
        "invalidConfiguration", "staleGeneration", "unexpectedMessage", "credentialUnavailable",
        "sessionMismatch",      "clientMismatch",  "purposeMismatch",   "policyMismatch",
    };
    const auto index = static_cast<std::size_t>(code);
    return index < names.size() ? names[index] : "unknown";
}

}  // namespace olvista
