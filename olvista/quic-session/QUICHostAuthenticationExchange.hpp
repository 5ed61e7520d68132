#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "olvista/quic-session/QUICAuthenticationExchangeError.hpp"
#include "olvista/quic-session/QUICAuthenticationExchangeSecrets.hpp"
#include "olvista/quic-session/QUICSessionAuthentication.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// The host's half of the handshake proofs. Between the client's proof and the completion the host
// asks its local policy; the caller passes the pairing secret as it stands at each step, so a
// credential removed or replaced meanwhile ends the exchange instead of completing it.
class QUICHostAuthenticationExchange {
public:
    enum class State : std::uint8_t {
        initial,
        awaitingClientProof,
        awaitingLocalApproval,
        verified,
        failed,
        cancelled,
    };

    // invalidGeneration for 0 (checked first), invalidPairingSecret unless 32 bytes.
    QUICHostAuthenticationExchange(QUICSessionAuthentication::Transcript transcript,
                                   platform::SecureBytes pairingSecret, std::uint64_t generation);

    // Checks the host's own signature, returns the host secret code and drops the secret.
    platform::SecureBytes makeHostProof(std::span<const std::uint8_t> identitySignature,
                                        std::uint64_t generation);
    // `currentPairingSecret` is the client's secret as the host knows it now, or nothing.
    void receiveClientProof(std::span<const std::uint8_t> code,
                            std::optional<std::span<const std::uint8_t>> currentPairingSecret,
                            std::uint64_t generation);
    // Returns the host completion code.
    platform::SecureBytes completeAfterLocalApproval(
        std::optional<std::span<const std::uint8_t>> currentPairingSecret, std::uint64_t generation);
    void cancel(std::uint64_t generation);

    std::uint64_t generation() const noexcept { return held_.generation; }
    State state() const noexcept { return state_; }
    bool holdsSecrets() const noexcept { return held_.holdsSecrets(); }
    bool holdsPairingSecret() const noexcept { return held_.pairingSecret.has_value(); }

private:
    using Code = QUICAuthenticationExchangeError::Code;
    [[noreturn]] void fail(Code code) { held_.fail(state_, code); }

    QUICAuthenticationExchangeSecrets held_;
    State state_ = State::initial;
};

}  // namespace olvista
