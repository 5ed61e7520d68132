/*
 * Runs the client's proof steps as a small state machine over the held secrets. receiveHostProof
 * checks the host's signature and secret code, then derives the client code and moves from
 * awaitingHostProof to awaitingHostCompletion. receiveHostCompletion checks the host's completion
 * against that code, reaches verified and wipes. Every rejection goes through fail, which marks
 * the state failed unless it was cancelled, wipes and throws.
 */
#include "olvista/quic-session/QUICClientAuthenticationExchange.hpp"

#include "olvista/quic-session/QUICAuthenticationExchangeError.hpp"

namespace olvista {

using Code = QUICAuthenticationExchangeError::Code;
namespace Auth = QUICSessionAuthentication;

QUICClientAuthenticationExchange::QUICClientAuthenticationExchange(Auth::Transcript transcript,
                                                                   platform::SecureBytes pairingSecret,
                                                                   std::uint64_t generation)
    : held_(std::move(transcript), std::move(pairingSecret), generation) {}

platform::SecureBytes QUICClientAuthenticationExchange::receiveHostProof(
    std::span<const std::uint8_t> identitySignature, std::span<const std::uint8_t> hostSecretCode,
    std::uint64_t generation) {
    // Checked before and outside fail, so a stale generation throws without changing the state or
    // wiping.
    held_.checkGeneration(generation);
    // Missing secrets count as an unexpected message too, as after a wipe.
    if (state_ != State::awaitingHostProof || !held_.transcript || !held_.pairingSecret) {
        fail(Code::unexpectedMessage);
    }
    // The identity signature is checked first, so a message failing both checks reports
    // hostIdentityRejected.
    if (!Auth::verifyHostIdentity(identitySignature, *held_.transcript)) {
        fail(Code::hostIdentityRejected);
    }
    if (!Auth::verifyHostSecret(hostSecretCode, *held_.transcript, held_.pairingSecret->view())) {
        fail(Code::hostProofRejected);
    }
    platform::SecureBytes code =
        Auth::clientAuthenticationCode(*held_.transcript, held_.pairingSecret->view());
    // A copy is kept because the returned code goes to the caller while the completion check still
    // needs it.
    held_.clientAuthenticationCode.emplace(code.copy());
    state_ = State::awaitingHostCompletion;
    return code;
}

void QUICClientAuthenticationExchange::receiveHostCompletion(std::span<const std::uint8_t> code,
                                                             std::uint64_t generation) {
    held_.checkGeneration(generation);
    if (state_ != State::awaitingHostCompletion || !held_.transcript || !held_.pairingSecret ||
        !held_.clientAuthenticationCode) {
        fail(Code::unexpectedMessage);
    }
    if (!Auth::verifyHostCompletion(code, *held_.transcript, held_.clientAuthenticationCode->view(),
                                    held_.pairingSecret->view())) {
        fail(Code::completionProofRejected);
    }
    state_ = State::verified;
    // The state is set before the wipe, so a verified exchange reports verified with nothing held.
    held_.wipe();
}

// Allowed in any state, so even a verified exchange becomes cancelled; the generation must still
// match.
void QUICClientAuthenticationExchange::cancel(std::uint64_t generation) {
    held_.checkGeneration(generation);
    state_ = State::cancelled;
    held_.wipe();
}

}  // namespace olvista
