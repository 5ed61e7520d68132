/*
 * Transfer authorization and cancellation bodies are the bare 16 UUID bytes. Decoding demands
 * exactly 16 bytes and treats the zero UUID as malformed, with the same `invalidMessage` code for
 * both faults.
 */
#include "olvista/quic-session/QUICTransferOperationBody.hpp"

#include "olvista/quic-session/QUICControlError.hpp"

namespace olvista {

std::array<std::uint8_t, UUID::byteCount> transferOperationIdentifierBody(const UUID& operationIdentifier) {
    return operationIdentifier.bytes;
}

UUID transferOperationIdentifier(std::span<const std::uint8_t> body) {
    if (body.size() != UUID::byteCount) {
        throw QUICControlError(QUICControlError::Code::invalidMessage);
    }
    const UUID identifier = UUID::fromBytes(body.first<UUID::byteCount>());
    if (identifier == UUID{}) {
        throw QUICControlError(QUICControlError::Code::invalidMessage);
    }
    return identifier;
}

}  // namespace olvista
