/*
 * Implements the field checks that the hellos and the binding share. Each function tests one field
 * and throws the QUICHandshakeError code named for that field, or returns normally when the field
 * passes.
 */
#include "olvista/quic-session/QUICHandshakeFieldRules.hpp"

#include <algorithm>

#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/core/SecureIdentifier.hpp"
#include "olvista/quic-session/QUICHandshakeError.hpp"

namespace olvista::QUICHandshakeFieldRules {

// An empty span counts as all zero, because all_of holds over no elements. Callers that need a
// fixed length check it themselves.
bool isAllZero(std::span<const std::uint8_t> bytes) noexcept {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0; });
}

void checkSessionIdentifier(const UUID& identifier) {
    if (isAllZero(identifier.bytes)) {
        throw QUICHandshakeError(QUICHandshakeError::Code::invalidSessionIdentifier);
    }
}

// The length is checked first, so a string of any other length fails without reaching
// SecureIdentifier::isValid.
void checkClientIdentifier(std::string_view identifier) {
    if (identifier.size() != identifierByteCount ||
        !SecureIdentifier::isValid(identifier, ProtocolIdentifiers::Identity::clientIdentifierPrefix)) {
        throw QUICHandshakeError(QUICHandshakeError::Code::invalidClientIdentifier);
    }
}

void checkHostIdentifier(std::string_view identifier) {
    if (identifier.size() != identifierByteCount ||
        !SecureIdentifier::isValid(identifier, ProtocolIdentifiers::Identity::hostIdentifierPrefix)) {
        throw QUICHandshakeError(QUICHandshakeError::Code::invalidHostIdentity);
    }
}

void checkNonce(std::span<const std::uint8_t> nonce) {
    // The wrong length and an all-zero value of the right length both give invalidNonce. For
    // example, 31 bytes fails on size, and 32 zero bytes fails on isAllZero.
    if (nonce.size() != nonceByteCount || isAllZero(nonce)) {
        throw QUICHandshakeError(QUICHandshakeError::Code::invalidNonce);
    }
}

}  // namespace olvista::QUICHandshakeFieldRules
