#include "olvista/quic-session/QUICClientAuthenticationExchange.hpp"

#include "olvista/quic-session/QUICAuthenticationExchangeError.hpp"

namespace olvista {

using Code = QUICAuthenticationExchangeError::Code;
namespace Auth = QUICSessionAuthentication;

QUICClientAuthenticationExchange::QUICClientAuthenticationExchange(Auth::Transcript transcript,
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

void QUICClientAuthenticationExchange::checkGeneration(std::uint64_t generation) const {
    if (generation != generation_) {
        throw QUICAuthenticationExchangeError(Code::staleGeneration);
    }
}

void QUICClientAuthenticationExchange::wipe() noexcept {
    transcript_.reset();
    pairingSecret_.reset();
    clientAuthenticationCode_.reset();
}

void QUICClientAuthenticationExchange::fail(Code code) {
    if (state_ != State::cancelled) {
        state_ = State::failed;
    }
    wipe();
    throw QUICAuthenticationExchangeError(code);
}

platform::SecureBytes QUICClientAuthenticationExchange::receiveHostProof(
    std::span<const std::uint8_t> identitySignature, std::span<const std::uint8_t> hostSecretCode,
    std::uint64_t generation) {
    checkGeneration(generation);
    if (state_ != State::awaitingHostProof || !transcript_ || !pairingSecret_) {
        fail(Code::unexpectedMessage);
    }
    if (!Auth::verifyHostIdentity(identitySignature, *transcript_)) {
        fail(Code::hostIdentityRejected);
    }
    if (!Auth::verifyHostSecret(hostSecretCode, *transcript_, pairingSecret_->view())) {
        fail(Code::hostProofRejected);
    }
    platform::SecureBytes code = Auth::clientAuthenticationCode(*transcript_, pairingSecret_->view());
    clientAuthenticationCode_.emplace(code.copy());
    state_ = State::awaitingHostCompletion;
    return code;
}

void QUICClientAuthenticationExchange::receiveHostCompletion(std::span<const std::uint8_t> code,
                                                             std::uint64_t generation) {
    checkGeneration(generation);
    if (state_ != State::awaitingHostCompletion || !transcript_ || !pairingSecret_ ||
        !clientAuthenticationCode_) {
        fail(Code::unexpectedMessage);
    }
    if (!Auth::verifyHostCompletion(code, *transcript_, clientAuthenticationCode_->view(),
                                    pairingSecret_->view())) {
        fail(Code::completionProofRejected);
    }
    state_ = State::verified;
    wipe();
}

void QUICClientAuthenticationExchange::cancel(std::uint64_t generation) {
    checkGeneration(generation);
    state_ = State::cancelled;
    wipe();
}

}  // namespace olvista
