#pragma once

#include "olvista/core/Error.hpp"

namespace olvista {

// The one error of the reliable-stream layer: stream and record headers, the record encoder, the
// stream decoder and the channel registry all throw it, and so do the session objects built on them.
struct QUICReliableStreamError : Error {
    enum class Code {
        invalidLimits,
        invalidStreamHeader,
        invalidRecordHeader,
        invalidPayloadSize,
        invalidConfigurationEpoch,
        wrongSession,
        wrongOpener,
        wrongChannel,
        staleGeneration,
        authenticationRequired,
        invalidAuthenticationTransition,
        handshakeBudgetExceeded,
        channelLimitExceeded,
        channelIdentifierReused,
        channelHistoryExhausted,
        operationNotAuthorized,
        operationAlreadyUsed,
        operationLimitExceeded,
        operationHistoryExhausted,
        sessionBudgetExceeded,
        streamClosed,
        sessionClosed,
        unexpectedSequence,
        sequenceExhausted,
        truncatedStream,
        decoderFailed,
        invalidConsumptionOffset,
        deliveryLimitExceeded,
        unknownDelivery,
    };

    explicit QUICReliableStreamError(Code code);

    // The case name, for diagnostics.
    static const char* name(Code code) noexcept;

    bool operator==(const QUICReliableStreamError& other) const noexcept { return code == other.code; }

    Code code;
};

}  // namespace olvista
