#pragma once

#include "olvista/core/Error.hpp"

namespace olvista {

// The error of the handshake transcript and of the codes computed from it.
struct QUICSessionAuthenticationError : Error {
    enum class Code {
        unsupportedVersion,
        invalidSessionIdentifier,
        invalidClientIdentifier,
        invalidHostIdentity,
        invalidTransportBinding,
        invalidNonce,
        invalidHello,
        invalidExporter,
        invalidPairingSecret,
        invalidAuthenticationCode,
    };

    explicit QUICSessionAuthenticationError(Code code);
    static const char* name(Code code) noexcept;
    bool operator==(const QUICSessionAuthenticationError& other) const noexcept { return code == other.code; }

    Code code;
};

}  // namespace olvista
