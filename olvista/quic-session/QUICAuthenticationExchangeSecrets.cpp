/*
 * Validates one generation's secrets at construction and checks and erases them on demand.
 */
#include "olvista/quic-session/QUICAuthenticationExchangeSecrets.hpp"

namespace olvista {

using Code = QUICAuthenticationExchangeError::Code;
namespace Auth = QUICSessionAuthentication;

QUICAuthenticationExchangeSecrets::QUICAuthenticationExchangeSecrets(Auth::Transcript transcript,
                                                                     platform::SecureBytes pairingSecret,
                                                                     std::uint64_t generation)
    : generation(generation) {
    // Tested before the secret size, so a call with both values wrong reports invalidGeneration.
    if (generation == 0) {
        throw QUICAuthenticationExchangeError(Code::invalidGeneration);
    }
    if (pairingSecret.size() != Auth::pairingSecretByteCount) {
        throw QUICAuthenticationExchangeError(Code::invalidPairingSecret);
    }
    // The optionals are filled only after both checks pass.
    this->transcript.emplace(std::move(transcript));
    this->pairingSecret.emplace(std::move(pairingSecret));
}

void QUICAuthenticationExchangeSecrets::checkGeneration(std::uint64_t generation) const {
    if (generation != this->generation) {
        throw QUICAuthenticationExchangeError(Code::staleGeneration);
    }
}

// Clears every held value but keeps the generation, so checkGeneration still works afterwards; a
// second call has no further effect.
void QUICAuthenticationExchangeSecrets::wipe() noexcept {
    transcript.reset();
    pairingSecret.reset();
    clientAuthenticationCode.reset();
}

}  // namespace olvista
