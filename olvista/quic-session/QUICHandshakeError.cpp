/*
 * Builds the text of a handshake error from a fixed prefix and the name of its code, and maps each
 * code to a name spelled like its enumerator.
 */
#include "olvista/quic-session/QUICHandshakeError.hpp"

#include <string>

namespace olvista {

// The message is the prefix followed by the code's name, so invalidNonce gives "QUIC handshake:
// invalidNonce". The code is kept, and equality compares only the code.
QUICHandshakeError::QUICHandshakeError(Code code)
    : Error(std::string("QUIC handshake: ") + name(code)), code(code) {}

const char* QUICHandshakeError::name(Code code) noexcept {
    switch (code) {
        case Code::invalidMessage:
            return "invalidMessage";
        case Code::invalidPurpose:
            return "invalidPurpose";
        case Code::invalidPolicy:
            return "invalidPolicy";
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
        case Code::unsupportedVersion:
            return "unsupportedVersion";
        case Code::invalidCodec:
            return "invalidCodec";
        case Code::invalidSignature:
            return "invalidSignature";
        case Code::invalidProof:
            return "invalidProof";
        case Code::invalidText:
            return "invalidText";
        case Code::invalidCount:
            return "invalidCount";
        case Code::invalidLength:
            return "invalidLength";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer, because
    // the switch names every code.
    return "unknown";
}

}  // namespace olvista
