/*
 * Advances the direct-admission stage machine for each accepted stream and for the admission
 * outcome, closing the phase on every out-of-order step.
 */
#include "kestrand/quic-transport/QUICDirectAdmissionPhase.hpp"

#include "kestrand/quic-transport/QUICNativeTransportError.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"

namespace kestrand {

QUICDirectStreamClaim QUICDirectAdmissionPhase::claim() {
    switch (stage_.kind) {
        case StageKind::awaitingAdmission:
            stage_ = {StageKind::admitting, {}};
            return {QUICDirectStreamClaim::Kind::admission, {}};
        // The granted session is handed to this claim once; the new stage no longer holds it.
        case StageKind::awaitingInteractive: {
            const auto session = stage_.sessionIdentifier;
            stage_ = {StageKind::interactive, {}};
            return {QUICDirectStreamClaim::Kind::interactive, session};
        }
        case StageKind::interactive:
            return {QUICDirectStreamClaim::Kind::session, {}};
        case StageKind::admitting:
        case StageKind::closed:
            break;
    }
    // Reached from admitting or closed; the phase is marked closed before throwing, so every later
    // claim fails too.
    stage_ = {StageKind::closed, {}};
    throw QUICNativeTransportError(QUICNativeTransportError::Code::invalidProtocol);
}

void QUICDirectAdmissionPhase::completeAdmission(const std::optional<olvista::UUID>& sessionIdentifier) {
    if (stage_.kind != StageKind::admitting) {
        stage_ = {StageKind::closed, {}};
        throw QUICNativeTransportError(QUICNativeTransportError::Code::invalidProtocol);
    }
    // No session granted: the phase closes without throwing, since a refusal is not a protocol
    // violation.
    if (!sessionIdentifier) {
        stage_ = {StageKind::closed, {}};
        return;
    }
    if (*sessionIdentifier == olvista::QUICReliableStreamCodec::zeroIdentifier) {
        stage_ = {StageKind::closed, {}};
        throw QUICNativeTransportError(QUICNativeTransportError::Code::invalidProtocol);
    }
    stage_ = {StageKind::awaitingInteractive, *sessionIdentifier};
}

}  // namespace kestrand
