/*
 * Declares the exception thrown by the proof exchanges, which carries a code that name() turns
 * into the message.
 */
#pragma once

#include "olvista/core/Error.hpp"

namespace olvista {

// The error of the two proof exchanges of the session handshake.
struct QUICAuthenticationExchangeError : Error {
    // name() looks up its table by the numeric value, so reordering these codes changes the names
    // reported.
    enum class Code {
        invalidGeneration,
        invalidPairingSecret,
        staleGeneration,
        unexpectedMessage,
        hostIdentityRejected,
        hostProofRejected,
        clientProofRejected,
        completionProofRejected,
        credentialUnavailable,
    };

    explicit QUICAuthenticationExchangeError(Code code);
    static const char* name(Code code) noexcept;
    // Compares only the code and ignores the message text.
    bool operator==(const QUICAuthenticationExchangeError& other) const noexcept {
        return code == other.code;
    }

    Code code;
};

}  // namespace olvista
