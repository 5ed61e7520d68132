#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "olvista/quic-session/QUICAuthenticationExchangeError.hpp"
#include "olvista/quic-session/QUICAuthenticationExchangeSecrets.hpp"
#include "olvista/quic-session/QUICSessionAuthentication.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// The client's half of the handshake proofs: it checks the host's signature and secret code,
// answers with its own code and checks the host's completion. The transcript and the secret are
// held only while needed and wiped on every way out.
class QUICClientAuthenticationExchange {
public:
    enum class State : std::uint8_t {
        awaitingHostProof,
        awaitingHostCompletion,
        verified,
        failed,
        cancelled
    };

    // invalidGeneration for 0 (checked first), invalidPairingSecret unless 32 bytes.
    QUICClientAuthenticationExchange(QUICSessionAuthentication::Transcript transcript,
                                     platform::SecureBytes pairingSecret, std::uint64_t generation);

    // Returns the client authentication code to send.
    platform::SecureBytes receiveHostProof(std::span<const std::uint8_t> identitySignature,
                                           std::span<const std::uint8_t> hostSecretCode,
                                           std::uint64_t generation);
    void receiveHostCompletion(std::span<const std::uint8_t> code, std::uint64_t generation);
    void cancel(std::uint64_t generation);

    std::uint64_t generation() const noexcept { return held_.generation; }
    State state() const noexcept { return state_; }
    // Whether any secret material is still held, for checking the wipe.
    bool holdsSecrets() const noexcept { return held_.holdsSecrets(); }

private:
    [[noreturn]] void fail(QUICAuthenticationExchangeError::Code code) { held_.fail(state_, code); }

    QUICAuthenticationExchangeSecrets held_;
    State state_ = State::awaitingHostProof;
};

}  // namespace olvista
