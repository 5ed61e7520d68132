#pragma once

#include "olvista/core/Error.hpp"

namespace olvista {

// Why the two hellos of a session handshake do not fit together or with what this side supports.
struct QUICHandshakeNegotiationError : Error {
    enum class Code {
        unexpectedMessage,
        sessionMismatch,
        clientMismatch,
        hostBindingMismatch,
        purposeMismatch,
        policyMismatch,
        unsupportedVersion,
        unsupportedVideoCodec,
        unsupportedAudioCodec,
        invalidLocalCapabilities,
        admissionModeMismatch,
    };

    explicit QUICHandshakeNegotiationError(Code code);
    static const char* name(Code code) noexcept;
    bool operator==(const QUICHandshakeNegotiationError& other) const noexcept { return code == other.code; }

    Code code;
};

}  // namespace olvista
