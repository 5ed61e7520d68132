#pragma once

#include <string>

#include "olvista/core/Error.hpp"

namespace olvista {

// The one error both framed handshake state machines throw. The readable reason of a failure
// lives in the handshake's failed state and, where the peer is told, in its termination.
struct HandshakeError : Error {
    enum class Code {
        authFailed,
        startCalledTwice,
        unexpectedMessage,
        noCommonVersion,
        noCommonCodec,
        invalidMAC,
        displayNotAvailable,
        hostIdentityRequired,
        hostIdentityMismatch,
        securityNegotiationFailed,
        purposeMismatch,
    };

    explicit HandshakeError(Code code);
    static HandshakeError authFailed(std::string reason);

    Code code;
    // The reason of `authFailed`; empty for every other case.
    std::string reason;

    friend bool operator==(const HandshakeError& a, const HandshakeError& b) noexcept {
        return a.code == b.code && a.reason == b.reason;
    }
};

}  // namespace olvista
