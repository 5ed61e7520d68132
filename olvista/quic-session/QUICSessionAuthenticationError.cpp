/*
 * Builds the authentication error, whose message is a fixed prefix followed by the case's name,
 * and maps each case to that name.
 */
#include "olvista/quic-session/QUICSessionAuthenticationError.hpp"

#include <string>

namespace olvista {

// The message is built from the static name(code), so it needs nothing but the argument; for
// example, invalidNonce gives "QUIC session authentication: invalidNonce".
QUICSessionAuthenticationError::QUICSessionAuthenticationError(Code code)
    : Error(std::string("QUIC session authentication: ") + name(code)), code(code) {}

// Each enumerator returns its own spelling, and the switch has no default branch.
const char* QUICSessionAuthenticationError::name(Code code) noexcept {
    switch (code) {
        case Code::unsupportedVersion:
            return "unsupportedVersion";
        case Code::invalidSessionIdentifier:
            return "invalidSessionIdentifier";
        case Code::invalidClientIdentifier:
            return "invalidClientIdentifier";
        case Code::invalidHostIdentity:
            return "invalidHostIdentity";
        case Code::invalidTransportBinding:
            return "invalidTransportBinding";
        case Code::invalidNonce:
            return "invalidNonce";
        case Code::invalidHello:
            return "invalidHello";
        case Code::invalidExporter:
            return "invalidExporter";
        case Code::invalidPairingSecret:
            return "invalidPairingSecret";
        case Code::invalidAuthenticationCode:
            return "invalidAuthenticationCode";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

}  // namespace olvista
