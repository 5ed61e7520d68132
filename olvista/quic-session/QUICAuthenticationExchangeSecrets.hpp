#pragma once

#include <cstdint>
#include <optional>

#include "olvista/quic-session/QUICAuthenticationExchangeError.hpp"
#include "olvista/quic-session/QUICSessionAuthentication.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// What either half of the handshake proofs holds between its steps, for one generation: the
// transcript, the pairing secret and the client's authentication code. Each half drops what it no
// longer needs and wipes the rest on every way out.
struct QUICAuthenticationExchangeSecrets {
    // invalidGeneration for 0 (checked first), invalidPairingSecret unless 32 bytes.
    QUICAuthenticationExchangeSecrets(QUICSessionAuthentication::Transcript transcript,
                                      platform::SecureBytes pairingSecret, std::uint64_t generation);

    // staleGeneration unless it is this exchange's generation.
    void checkGeneration(std::uint64_t generation) const;
    void wipe() noexcept;
    bool holdsSecrets() const noexcept {
        return transcript.has_value() || pairingSecret || clientAuthenticationCode;
    }

    // Marks `state` failed unless it was cancelled, wipes, and throws the error of `code`.
    template <class State>
    [[noreturn]] void fail(State& state, QUICAuthenticationExchangeError::Code code) {
        if (state != State::cancelled) {
            state = State::failed;
        }
        wipe();
        throw QUICAuthenticationExchangeError(code);
    }

    std::uint64_t generation;
    std::optional<QUICSessionAuthentication::Transcript> transcript;
    std::optional<platform::SecureBytes> pairingSecret;
    std::optional<platform::SecureBytes> clientAuthenticationCode;
};

}  // namespace olvista
