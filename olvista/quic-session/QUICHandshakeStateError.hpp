#pragma once

#include "olvista/core/Error.hpp"

namespace olvista {

// The state error of the session handshake state machines and of the session objects that follow
// them on the interactive stream.
struct QUICHandshakeStateError : Error {
    enum class Code {
        invalidConfiguration,
        staleGeneration,
        unexpectedMessage,
        credentialUnavailable,
        sessionMismatch,
        clientMismatch,
        purposeMismatch,
        policyMismatch,
    };

    explicit QUICHandshakeStateError(Code code);
    static const char* name(Code code) noexcept;
    bool operator==(const QUICHandshakeStateError& other) const noexcept { return code == other.code; }

    Code code;
};

}  // namespace olvista
