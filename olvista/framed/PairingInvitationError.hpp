#pragma once

#include "olvista/core/Error.hpp"

namespace olvista {

// Why a pairing invitation cannot be used, in texts a person can act on.
struct PairingInvitationError : Error {
    enum class Code {
        invalidEncoding,
        invalidSignature,
        expired,
        wrongHost,  // for callers that find the invitation names another host than theirs
    };

    static constexpr const char* invalidEncodingText = "The pairing invitation is not valid.";
    static constexpr const char* invalidSignatureText =
        "The pairing invitation failed identity verification.";
    static constexpr const char* expiredText =
        "The pairing invitation expired. Create a new invitation on the Mac.";
    static constexpr const char* wrongHostText = "This invitation belongs to a different Mac.";

    explicit PairingInvitationError(Code code) : Error(text(code)), code(code) {}

    static const char* text(Code code) noexcept {
        switch (code) {
            case Code::invalidEncoding:
                return invalidEncodingText;
            case Code::invalidSignature:
                return invalidSignatureText;
            case Code::expired:
                return expiredText;
            case Code::wrongHost:
                return wrongHostText;
        }
        return invalidEncodingText;
    }

    bool operator==(const PairingInvitationError& other) const noexcept { return code == other.code; }

    Code code;
};

}  // namespace olvista
