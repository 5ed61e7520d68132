#pragma once

#include <string>
#include <string_view>

#include "olvista/core/Error.hpp"

namespace olvista {

// The error of transfer requests, offers and their authorization. `featureNotNegotiated` carries
// the missing feature identifier in `feature`; equal when the case (and that identifier) match.
struct QUICTransferAuthorizationError : Error {
    enum class Code {
        featureNotNegotiated,
        invalidRequest,
        invalidOffer,
        invalidConfiguration,
        wrongSession,
        staleGeneration,
        authenticationRequired,
        sessionClosed,
        wrongSender,
        invalidDragItem,
        operationNotRegistered,
        operationAlreadyUsed,
        requestAlreadyPending,
        operationLimitExceeded,
        operationHistoryExhausted,
        channelLimitExceeded,
        unexpectedState,
        offerMismatch,
        invalidByteCount,
        incompleteTransfer,
    };

    // For the cases without a payload.
    explicit QUICTransferAuthorizationError(Code code);
    static QUICTransferAuthorizationError featureNotNegotiated(std::string_view feature);

    static const char* name(Code code) noexcept;

    friend bool operator==(const QUICTransferAuthorizationError& left,
                           const QUICTransferAuthorizationError& right) noexcept {
        return left.code == right.code && left.feature == right.feature;
    }

    Code code;
    std::string feature;

private:
    QUICTransferAuthorizationError(Code code, std::string feature);
};

}  // namespace olvista
