#pragma once

#include "olvista/core/Error.hpp"

namespace olvista {

// The error of the session handshake's values and binary messages, and of the bootstrap identity.
struct QUICHandshakeError : Error {
    enum class Code {
        invalidMessage,
        invalidPurpose,
        invalidPolicy,
        invalidSessionIdentifier,
        invalidClientIdentifier,
        invalidHostIdentity,
        invalidTransportBinding,
        invalidNonce,
        unsupportedVersion,
        invalidCodec,
        invalidSignature,
        invalidProof,
        invalidText,
        invalidCount,
        invalidLength,
    };

    explicit QUICHandshakeError(Code code);
    static const char* name(Code code) noexcept;
    bool operator==(const QUICHandshakeError& other) const noexcept { return code == other.code; }

    Code code;
};

}  // namespace olvista
