#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "olvista/core/Error.hpp"

namespace olvista {

// The failure of one of the shared text checks. Record checks let it pass through unchanged, so
// callers see which rule a peer broke.
struct ProtocolWireValidationError : Error {
    enum class Code {
        duplicateCodecIdentifier,
        peerNameEmpty,
        peerNameTooLong,
        peerIdentifierEmpty,
        peerIdentifierTooLong,
        tooManyCodecs,
        codecIdentifierEmpty,
        codecIdentifierTooLong,
        codecIdentifierBytesExceeded,
        tooManyDisplays,
        invalidDisplayMetadata,
        requestIdentifierTooLong,
        requestIdentifierEmpty,
        operationIdentifierEmpty,
        operationIdentifierTooLong,
        invalidOperationIdentifier,
    };

    explicit ProtocolWireValidationError(Code code);
    // `duplicateCodecIdentifier` with the identifier that occurred twice.
    static ProtocolWireValidationError duplicateCodecIdentifier(std::string identifier);

    Code code;
    // The repeated identifier of `duplicateCodecIdentifier`; empty for every other case.
    std::string identifier;

    friend bool operator==(const ProtocolWireValidationError& left,
                           const ProtocolWireValidationError& right) {
        return left.code == right.code && left.identifier == right.identifier;
    }
};

// Text rules that many records share. Each stops at the first broken rule and throws
// `ProtocolWireValidationError`; lengths are UTF-8 byte counts. The display check lives with the
// display record it checks, in this same namespace.
namespace ProtocolWireValidation {

void validateCodecIdentifiers(std::span<const std::string> identifiers);
void validatePeerName(std::string_view name);
void validatePeerIdentifier(std::string_view identifier);
// An absent identifier is valid.
void validateRequestIdentifier(std::optional<std::string_view> identifier);
// 1 to 64 bytes of ASCII letters, digits, "-", "." and "_".
void validateOperationIdentifier(std::string_view identifier);

}  // namespace ProtocolWireValidation
}  // namespace olvista
