/*
 * Builds the text of reliable-stream errors: the constructor prefixes the case's spelling from
 * `name`, and `name` maps each `Code` to the exact spelling of its enumerator. Equality elsewhere
 * compares only the code, so this message is for diagnostics and not for matching.
 */
#include "olvista/quic-session/QUICReliableStreamError.hpp"

#include <string>

namespace olvista {

// The message is the fixed prefix plus the case name, e.g. `Code::wrongOpener` gives "reliable
// stream error: wrongOpener".
QUICReliableStreamError::QUICReliableStreamError(Code code)
    : Error(std::string("reliable stream error: ") + name(code)), code(code) {}

// Returns a string literal, so the pointer stays valid for the whole program and callers need not
// free it.
const char* QUICReliableStreamError::name(Code code) noexcept {
    switch (code) {
        case Code::invalidLimits:
            return "invalidLimits";
        case Code::invalidStreamHeader:
            return "invalidStreamHeader";
        case Code::invalidRecordHeader:
            return "invalidRecordHeader";
        case Code::invalidPayloadSize:
            return "invalidPayloadSize";
        case Code::invalidConfigurationEpoch:
            return "invalidConfigurationEpoch";
        case Code::wrongSession:
            return "wrongSession";
        case Code::wrongOpener:
            return "wrongOpener";
        case Code::wrongChannel:
            return "wrongChannel";
        case Code::staleGeneration:
            return "staleGeneration";
        case Code::authenticationRequired:
            return "authenticationRequired";
        case Code::invalidAuthenticationTransition:
            return "invalidAuthenticationTransition";
        case Code::handshakeBudgetExceeded:
            return "handshakeBudgetExceeded";
        case Code::channelLimitExceeded:
            return "channelLimitExceeded";
        case Code::channelIdentifierReused:
            return "channelIdentifierReused";
        case Code::channelHistoryExhausted:
            return "channelHistoryExhausted";
        case Code::operationNotAuthorized:
            return "operationNotAuthorized";
        case Code::operationAlreadyUsed:
            return "operationAlreadyUsed";
        case Code::operationLimitExceeded:
            return "operationLimitExceeded";
        case Code::operationHistoryExhausted:
            return "operationHistoryExhausted";
        case Code::sessionBudgetExceeded:
            return "sessionBudgetExceeded";
        case Code::streamClosed:
            return "streamClosed";
        case Code::sessionClosed:
            return "sessionClosed";
        case Code::unexpectedSequence:
            return "unexpectedSequence";
        case Code::sequenceExhausted:
            return "sequenceExhausted";
        case Code::truncatedStream:
            return "truncatedStream";
        case Code::decoderFailed:
            return "decoderFailed";
        case Code::invalidConsumptionOffset:
            return "invalidConsumptionOffset";
        case Code::deliveryLimitExceeded:
            return "deliveryLimitExceeded";
        case Code::unknownDelivery:
            return "unknownDelivery";
    }
    // Every enumerator has its own case above, so this is reached only by a value cast from an
    // integer outside the enum, e.g. `static_cast<Code>(99)`.
    return "unknown";
}

}  // namespace olvista
