/*
 * Builds the text of a negotiation error from a prefix and a name looked up by the code's numeric
 * value.
 */
#include "olvista/quic-session/QUICHandshakeNegotiationError.hpp"

#include <array>
#include <string>

namespace olvista {

QUICHandshakeNegotiationError::QUICHandshakeNegotiationError(Code code)
    : Error(std::string("QUIC handshake negotiation: ") + name(code)), code(code) {}

const char* QUICHandshakeNegotiationError::name(Code code) noexcept {
    // The names must follow the enumerator order, because the code's value indexes this array. A
    // code added to the enum without a matching name here maps to "unknown".
    static constexpr std::array<const char*, 11> names{
        "unexpectedMessage",     "sessionMismatch",          "clientMismatch",        "hostBindingMismatch",
        "purposeMismatch",       "policyMismatch",           "unsupportedVersion",    "unsupportedVideoCodec",
        "unsupportedAudioCodec", "invalidLocalCapabilities", "admissionModeMismatch",
    };
    const auto index = static_cast<std::size_t>(code);
    return index < names.size() ? names[index] : "unknown";
}

}  // namespace olvista
