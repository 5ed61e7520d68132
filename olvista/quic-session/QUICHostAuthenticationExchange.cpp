#include "olvista/quic-session/QUICHostAuthenticationExchange.hpp"

namespace olvista {

namespace Auth = QUICSessionAuthentication;

namespace {
bool isUsableSecret(const std::optional<std::span<const std::uint8_t>>& secret) noexcept {
    return secret.has_value() && secret->size() == Auth::pairingSecretByteCount;
}
}  // namespace

QUICHostAuthenticationExchange::QUICHostAuthenticationExchange(Auth::Transcript transcript,
                                                               platform::SecureBytes pairingSecret,
                                                               std::uint64_t generation)
    : generation_(generation) {
    if (generation == 0) {
        throw QUICAuthenticationExchangeError(Code::invalidGeneration);
    }
    if (pairingSecret.size() != Auth::pairingSecretByteCount) {
        throw QUICAuthenticationExchangeError(Code::invalidPairingSecret);
    }
    transcript_.emplace(std::move(transcript));
    pairingSecret_.emplace(std::move(pairingSecret));
}

void QUICHostAuthenticationExchange::checkGeneration(std::uint64_t generation) const {
    if (generation != generation_) {
        throw QUICAuthenticationExchangeError(Code::staleGeneration);
    }
}

void QUICHostAuthenticationExchange::wipe() noexcept {
    transcript_.reset();
    pairingSecret_.reset();
    clientAuthenticationCode_.reset();
}

void QUICHostAuthenticationExchange::fail(Code code) {
    if (state_ != State::cancelled) {
        state_ = State::failed;
    }
    wipe();
    throw QUICAuthenticationExchangeError(code);
}

platform::SecureBytes QUICHostAuthenticationExchange::makeHostProof(
    std::span<const std::uint8_t> identitySignature, std::uint64_t generation) {
    checkGeneration(generation);
    if (state_ != State::initial || !transcript_ || !pairingSecret_) {
        fail(Code::unexpectedMessage);
    }
    // A signer that produced garbage must not lead to a proof the client would reject anyway.
    if (!Auth::verifyHostIdentity(identitySignature, *transcript_)) {
        fail(Code::hostIdentityRejected);
    }
    platform::SecureBytes code = Auth::hostSecretCode(*transcript_, pairingSecret_->view());
    pairingSecret_.reset();
    state_ = State::awaitingClientProof;
    return code;
}

void QUICHostAuthenticationExchange::receiveClientProof(
    std::span<const std::uint8_t> code, std::optional<std::span<const std::uint8_t>> currentPairingSecret,
    std::uint64_t generation) {
    checkGeneration(generation);
    if (state_ != State::awaitingClientProof || !transcript_) {
        fail(Code::unexpectedMessage);
    }
    if (!isUsableSecret(currentPairingSecret)) {
        fail(Code::credentialUnavailable);
    }
    if (!Auth::verifyClientAuthentication(code, *transcript_, *currentPairingSecret)) {
        fail(Code::clientProofRejected);
    }
    clientAuthenticationCode_.emplace(code);
    state_ = State::awaitingLocalApproval;
}

platform::SecureBytes QUICHostAuthenticationExchange::completeAfterLocalApproval(
    std::optional<std::span<const std::uint8_t>> currentPairingSecret, std::uint64_t generation) {
    checkGeneration(generation);
    if (state_ != State::awaitingLocalApproval || !transcript_ || !clientAuthenticationCode_) {
        fail(Code::unexpectedMessage);
    }
    if (!isUsableSecret(currentPairingSecret)) {
        fail(Code::credentialUnavailable);
    }
    // The stored code is checked again: a secret replaced during approval must not complete.
    if (!Auth::verifyClientAuthentication(clientAuthenticationCode_->view(), *transcript_,
                                          *currentPairingSecret)) {
        fail(Code::clientProofRejected);
    }
    platform::SecureBytes completion =
        Auth::hostCompletionCode(*transcript_, clientAuthenticationCode_->view(), *currentPairingSecret);
    state_ = State::verified;
    wipe();
    return completion;
}

void QUICHostAuthenticationExchange::cancel(std::uint64_t generation) {
    checkGeneration(generation);
    state_ = State::cancelled;
    wipe();
}

}  // namespace olvista
