/*
 * Runs the host's proof steps in a fixed order: makeHostProof, then receiveClientProof, then
 * completeAfterLocalApproval. Each step checks the generation first and the state second. The
 * transcript, the pairing secret and the client's code live in the shared secrets holder. The
 * stored pairing secret is dropped once the host code exists, so the later steps use only the
 * secret the caller passes at that moment. Each failure goes through fail, which hands the current
 * state to the holder.
 */
#include "olvista/quic-session/QUICHostAuthenticationExchange.hpp"

namespace olvista {

namespace Auth = QUICSessionAuthentication;

namespace {
// A missing secret and a secret of the wrong length are both treated as no usable credential.
bool isUsableSecret(const std::optional<std::span<const std::uint8_t>>& secret) noexcept {
    return secret.has_value() && secret->size() == Auth::pairingSecretByteCount;
}
}  // namespace

QUICHostAuthenticationExchange::QUICHostAuthenticationExchange(Auth::Transcript transcript,
                                                               platform::SecureBytes pairingSecret,
                                                               std::uint64_t generation)
    : held_(std::move(transcript), std::move(pairingSecret), generation) {}

platform::SecureBytes QUICHostAuthenticationExchange::makeHostProof(
    std::span<const std::uint8_t> identitySignature, std::uint64_t generation) {
    // The generation check comes before the state check at every step, so a mismatched generation
    // fails in any state.
    held_.checkGeneration(generation);
    if (state_ != State::initial || !held_.transcript || !held_.pairingSecret) {
        fail(Code::unexpectedMessage);
    }
    // A signer that produced garbage must not lead to a proof the client would reject anyway.
    if (!Auth::verifyHostIdentity(identitySignature, *held_.transcript)) {
        fail(Code::hostIdentityRejected);
    }
    // The host code is computed from the stored secret, which is then reset. After this the
    // exchange holds no pairing secret of its own.
    platform::SecureBytes code = Auth::hostSecretCode(*held_.transcript, held_.pairingSecret->view());
    held_.pairingSecret.reset();
    state_ = State::awaitingClientProof;
    return code;
}

void QUICHostAuthenticationExchange::receiveClientProof(
    std::span<const std::uint8_t> code, std::optional<std::span<const std::uint8_t>> currentPairingSecret,
    std::uint64_t generation) {
    held_.checkGeneration(generation);
    if (state_ != State::awaitingClientProof || !held_.transcript) {
        fail(Code::unexpectedMessage);
    }
    // An absent or wrongly sized secret gives credentialUnavailable rather than
    // clientProofRejected.
    if (!isUsableSecret(currentPairingSecret)) {
        fail(Code::credentialUnavailable);
    }
    if (!Auth::verifyClientAuthentication(code, *held_.transcript, *currentPairingSecret)) {
        fail(Code::clientProofRejected);
    }
    // The verified code is kept so that completion can recheck it against the secret as it stands
    // then, and derive the completion code from it.
    held_.clientAuthenticationCode.emplace(code);
    state_ = State::awaitingLocalApproval;
}

platform::SecureBytes QUICHostAuthenticationExchange::completeAfterLocalApproval(
    std::optional<std::span<const std::uint8_t>> currentPairingSecret, std::uint64_t generation) {
    held_.checkGeneration(generation);
    if (state_ != State::awaitingLocalApproval || !held_.transcript || !held_.clientAuthenticationCode) {
        fail(Code::unexpectedMessage);
    }
    if (!isUsableSecret(currentPairingSecret)) {
        fail(Code::credentialUnavailable);
    }
    // The stored code is checked again: a secret replaced during approval must not complete.
    if (!Auth::verifyClientAuthentication(held_.clientAuthenticationCode->view(), *held_.transcript,
                                          *currentPairingSecret)) {
        fail(Code::clientProofRejected);
    }
    platform::SecureBytes completion = Auth::hostCompletionCode(
        *held_.transcript, held_.clientAuthenticationCode->view(), *currentPairingSecret);
    // The completion code is computed before the wipe, so wiping the held data does not lose the
    // result.
    state_ = State::verified;
    held_.wipe();
    return completion;
}

void QUICHostAuthenticationExchange::cancel(std::uint64_t generation) {
    held_.checkGeneration(generation);
    // There is no state check, so cancel works at any point, even after verification, and always
    // wipes the held data.
    state_ = State::cancelled;
    held_.wipe();
}

}  // namespace olvista
