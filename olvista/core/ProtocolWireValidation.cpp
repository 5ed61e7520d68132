/*
 * Implements the text checks shared by many records. Each check tests emptiness first, then a
 * UTF-8 byte-length limit from ProtocolLimits, then any content rule, and throws a
 * ProtocolWireValidationError at the first failure. The error's message comes from describe in the
 * constructor, so it depends only on the code. The duplicate codec case is the only one that
 * carries the offending text, and it carries it in a separate field. Codec lists are checked for
 * count, per-identifier rules, duplicates and combined size in one pass.
 */
#include "olvista/core/ProtocolWireValidation.hpp"

#include <cstdint>
#include <unordered_set>

#include "olvista/core/ProtocolLimits.hpp"

namespace olvista {
namespace {

using Code = ProtocolWireValidationError::Code;

// Every enumerator has a case, so the fallback after the switch is reached only for a value
// outside the enumeration.
std::string describe(Code code) {
    switch (code) {
        case Code::duplicateCodecIdentifier:
            return "duplicate codec identifier";
        case Code::peerNameEmpty:
            return "peer name is empty";
        case Code::peerNameTooLong:
            return "peer name is too long";
        case Code::peerIdentifierEmpty:
            return "peer identifier is empty";
        case Code::peerIdentifierTooLong:
            return "peer identifier is too long";
        case Code::tooManyCodecs:
            return "too many codecs";
        case Code::codecIdentifierEmpty:
            return "codec identifier is empty";
        case Code::codecIdentifierTooLong:
            return "codec identifier is too long";
        case Code::codecIdentifierBytesExceeded:
            return "codec identifiers exceed their combined size";
        case Code::tooManyDisplays:
            return "too many displays";
        case Code::invalidDisplayMetadata:
            return "invalid display metadata";
        case Code::requestIdentifierTooLong:
            return "request identifier is too long";
        case Code::requestIdentifierEmpty:
            return "request identifier is empty";
        case Code::operationIdentifierEmpty:
            return "operation identifier is empty";
        case Code::operationIdentifierTooLong:
            return "operation identifier is too long";
        case Code::invalidOperationIdentifier:
            return "invalid operation identifier";
    }
    return "wire validation failed";
}

bool isOperationIdentifierByte(char character) {
    // The comparison is done on the byte value, so every non-ASCII byte, including each byte of a
    // multibyte UTF-8 character, falls outside all ranges and is refused.
    const auto byte = static_cast<unsigned char>(character);
    return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           byte == '-' || byte == '.' || byte == '_';
}

// std::string sizes never exceed the signed 64-bit range on the platforms we build for, so the
// comparison with the signed limits is exact.
bool exceeds(std::size_t byteCount, std::int64_t limit) {
    return byteCount > static_cast<std::size_t>(limit);
}

}  // namespace

// The message is built from the code alone; the identifier payload of the duplicate case does not
// appear in it.
ProtocolWireValidationError::ProtocolWireValidationError(Code code) : Error(describe(code)), code(code) {}

// Built through the public constructor, and the identifier is attached afterwards, so the message
// matches the plain duplicate code.
ProtocolWireValidationError ProtocolWireValidationError::duplicateCodecIdentifier(std::string identifier) {
    ProtocolWireValidationError error(Code::duplicateCodecIdentifier);
    error.identifier = std::move(identifier);
    return error;
}

namespace ProtocolWireValidation {

void validateCodecIdentifiers(std::span<const std::string> identifiers) {
    // The count is checked before any entry, so an overlong list fails with tooManyCodecs even if
    // its entries are also bad.
    if (exceeds(identifiers.size(), ProtocolLimits::maximumCodecCount)) {
        throw ProtocolWireValidationError(Code::tooManyCodecs);
    }
    // The set holds views into the caller's strings, which stay alive for the whole call.
    std::unordered_set<std::string_view> seen;
    std::size_t totalBytes = 0;
    // Each identifier is checked in order: empty, too long, duplicate, combined size. An earlier
    // identifier's fault is reported before any later one.
    for (const std::string& identifier : identifiers) {
        if (identifier.empty()) {
            throw ProtocolWireValidationError(Code::codecIdentifierEmpty);
        }
        if (exceeds(identifier.size(), ProtocolLimits::maximumCodecIdentifierUTF8ByteCount)) {
            throw ProtocolWireValidationError(Code::codecIdentifierTooLong);
        }
        // insert reports false when the view is already present. For example, {"h264", "h264"}
        // throws with "h264".
        if (!seen.insert(identifier).second) {
            throw ProtocolWireValidationError::duplicateCodecIdentifier(identifier);
        }
        // At most 16 identifiers of at most 32 bytes: the total cannot overflow.
        totalBytes += identifier.size();
        // The running total is tested after each addition, so the error is thrown at the
        // identifier that crosses the combined limit.
        if (exceeds(totalBytes, ProtocolLimits::maximumCombinedCodecUTF8ByteCount)) {
            throw ProtocolWireValidationError(Code::codecIdentifierBytesExceeded);
        }
    }
}

// Only emptiness and byte length are checked; any bytes are allowed in a name.
void validatePeerName(std::string_view name) {
    if (name.empty()) {
        throw ProtocolWireValidationError(Code::peerNameEmpty);
    }
    if (exceeds(name.size(), ProtocolLimits::maximumPeerNameUTF8ByteCount)) {
        throw ProtocolWireValidationError(Code::peerNameTooLong);
    }
}

void validatePeerIdentifier(std::string_view identifier) {
    if (identifier.empty()) {
        throw ProtocolWireValidationError(Code::peerIdentifierEmpty);
    }
    if (exceeds(identifier.size(), ProtocolLimits::maximumPeerIdentifierUTF8ByteCount)) {
        throw ProtocolWireValidationError(Code::peerIdentifierTooLong);
    }
}

// An absent identifier passes without checks, but a present and empty one is refused.
void validateRequestIdentifier(std::optional<std::string_view> identifier) {
    if (!identifier) {
        return;
    }
    if (identifier->empty()) {
        throw ProtocolWireValidationError(Code::requestIdentifierEmpty);
    }
    if (exceeds(identifier->size(), ProtocolLimits::maximumRequestIdentifierUTF8ByteCount)) {
        throw ProtocolWireValidationError(Code::requestIdentifierTooLong);
    }
}

void validateOperationIdentifier(std::string_view identifier) {
    if (identifier.empty()) {
        throw ProtocolWireValidationError(Code::operationIdentifierEmpty);
    }
    if (exceeds(identifier.size(), ProtocolLimits::maximumOperationIdentifierUTF8ByteCount)) {
        throw ProtocolWireValidationError(Code::operationIdentifierTooLong);
    }
    // Bytes are checked only after the length, so an overlong identifier reports its length even
    // if it also holds bad bytes. "op 1" is refused for its space.
    for (const char character : identifier) {
        if (!isOperationIdentifierByte(character)) {
            throw ProtocolWireValidationError(Code::invalidOperationIdentifier);
        }
    }
}

}  // namespace ProtocolWireValidation
}  // namespace olvista
