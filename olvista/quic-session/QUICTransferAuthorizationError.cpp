/*
 * Builds the transfer authorization error, whose message is a fixed prefix, the case name and,
 * when a feature is given, that feature in parentheses. The public one-argument constructor
 * forwards an empty feature to the private two-argument one. The featureNotNegotiated factory is
 * therefore the only way for outside code to set a feature. Equality then compares both code and
 * feature.
 */
#include "olvista/quic-session/QUICTransferAuthorizationError.hpp"

#include <utility>

namespace olvista {

// An empty feature adds nothing to the message and compares equal to any other payload-free error
// with the same code.
QUICTransferAuthorizationError::QUICTransferAuthorizationError(Code code)
    : QUICTransferAuthorizationError(code, std::string()) {}

// The base message reads the feature parameter before the feature member is initialized by moving
// it. For example, featureNotNegotiated with "drag-and-drop" gives "transfer authorization error:
// featureNotNegotiated (drag-and-drop)".
QUICTransferAuthorizationError::QUICTransferAuthorizationError(Code code, std::string feature)
    : Error(std::string("transfer authorization error: ") + name(code) +
            (feature.empty() ? "" : " (" + feature + ")")),
      code(code),
      feature(std::move(feature)) {}

// Copies the view into an owned string, so the error does not depend on the caller's buffer
// staying alive.
QUICTransferAuthorizationError QUICTransferAuthorizationError::featureNotNegotiated(
    std::string_view feature) {
    return QUICTransferAuthorizationError(Code::featureNotNegotiated, std::string(feature));
}

// Each enumerator returns its own spelling; the switch has no default branch.
const char* QUICTransferAuthorizationError::name(Code code) noexcept {
    switch (code) {
        case Code::featureNotNegotiated:
            return "featureNotNegotiated";
        case Code::invalidRequest:
            return "invalidRequest";
        case Code::invalidOffer:
            return "invalidOffer";
        case Code::invalidConfiguration:
            return "invalidConfiguration";
        case Code::wrongSession:
            return "wrongSession";
        case Code::staleGeneration:
            return "staleGeneration";
        case Code::authenticationRequired:
            return "authenticationRequired";
        case Code::sessionClosed:
            return "sessionClosed";
        case Code::wrongSender:
            return "wrongSender";
        case Code::invalidDragItem:
            return "invalidDragItem";
        case Code::operationNotRegistered:
            return "operationNotRegistered";
        case Code::operationAlreadyUsed:
            return "operationAlreadyUsed";
        case Code::requestAlreadyPending:
            return "requestAlreadyPending";
        case Code::operationLimitExceeded:
            return "operationLimitExceeded";
        case Code::operationHistoryExhausted:
            return "operationHistoryExhausted";
        case Code::channelLimitExceeded:
            return "channelLimitExceeded";
        case Code::unexpectedState:
            return "unexpectedState";
        case Code::offerMismatch:
            return "offerMismatch";
        case Code::invalidByteCount:
            return "invalidByteCount";
        case Code::incompleteTransfer:
            return "incompleteTransfer";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

}  // namespace olvista
