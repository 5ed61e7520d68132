#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "olvista/core/UUID.hpp"
#include "olvista/messages/StreamConfiguration.hpp"
#include "olvista/quic-session/QUICClientHello.hpp"
#include "olvista/quic-session/QUICHandshakeStateError.hpp"
#include "olvista/quic-session/QUICHostAuthenticationExchange.hpp"
#include "olvista/quic-session/QUICHostHello.hpp"
#include "olvista/quic-session/QUICSessionPolicy.hpp"
#include "olvista/quic-session/QUICTransportBinding.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// The host's side of the session handshake for one granted session: check the client hello
// against the grant, answer with the host hello and proof, check the client's proof, then wait for
// the owner's local approval before completing. The client's pairing secret is looked up again at
// every step, so a credential removed or replaced meanwhile ends the handshake.
class QUICHostHandshake {
public:
    using VideoCodec = control_message::VideoCodec;
    // The client's current pairing secret, or nothing when it has none.
    using CredentialResolver =
        std::function<std::optional<platform::SecureBytes>(std::string_view clientIdentifier)>;
    // A DER ECDSA P-256 signature with SHA-256 by the host identity key over the given bytes.
    using IdentitySigner = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)>;
    // A fresh 32-byte random nonce per call.
    using HostNonceGenerator = std::function<std::vector<std::uint8_t>()>;

    enum class State : std::uint8_t {
        awaitingClientHello,
        awaitingClientProof,
        awaitingLocalApproval,
        verified,
        failed,
        cancelled,
    };

    // invalidConfiguration for generation 0, an invalid client identifier, a policy wish on a
    // transport check, an exporter that is not 32 bytes, no video codec or an all-zero session.
    QUICHostHandshake(UUID sessionIdentifier, std::string expectedClientIdentifier,
                      QUICHandshakePurpose expectedPurpose, QUICSessionPolicy expectedPolicy,
                      QUICTransportBinding binding, platform::SecureBytes exporter, std::uint64_t generation,
                      std::vector<VideoCodec> supportedVideoCodecs,
                      std::vector<SystemAudioCodec> supportedAudioCodecs,
                      std::vector<std::string> supportedFeatures, CredentialResolver credentialResolver,
                      IdentitySigner identitySigner, HostNonceGenerator hostNonceGenerator);

    // Takes one encoded message; returns the encoded messages to send, in order.
    std::vector<std::vector<std::uint8_t>> receive(std::span<const std::uint8_t> bytes,
                                                   std::uint64_t generation);
    // Called once the owner's local policy admits `authenticatedHello()`; returns the host completion.
    std::vector<std::uint8_t> completeAfterLocalApproval(std::uint64_t generation);
    void cancel(std::uint64_t generation);

    std::uint64_t generation() const noexcept { return generation_; }
    State state() const noexcept { return state_; }
    const std::optional<QUICClientHello>& authenticatedHello() const noexcept { return authenticatedHello_; }
    const std::optional<QUICHostHello>& negotiatedHello() const noexcept { return negotiatedHello_; }
    // Whether anything that could still sign or answer is held: secrets, pending state or closures.
    bool holdsSecrets() const noexcept {
        return exporter_ || exchange_ || pendingClientHello_ || pendingHostHello_ || credentialResolver_ ||
               identitySigner_ || hostNonceGenerator_;
    }

private:
    void checkGeneration(std::uint64_t generation) const;
    void failCleanup() noexcept;
    void dropEverythingButResult() noexcept;
    std::vector<std::vector<std::uint8_t>> process(std::span<const std::uint8_t> bytes);
    std::vector<std::vector<std::uint8_t>> answerClientHello(const QUICClientHello& hello,
                                                             std::span<const std::uint8_t> bytes);
    std::optional<platform::SecureBytes> resolveCredential(std::string_view clientIdentifier) const;

    std::uint64_t generation_;
    State state_ = State::awaitingClientHello;
    std::optional<QUICClientHello> authenticatedHello_;
    std::optional<QUICHostHello> negotiatedHello_;
    UUID sessionIdentifier_;
    std::string expectedClientIdentifier_;
    QUICHandshakePurpose expectedPurpose_;
    QUICSessionPolicy expectedPolicy_;
    QUICTransportBinding binding_;
    std::vector<VideoCodec> supportedVideoCodecs_;
    std::vector<SystemAudioCodec> supportedAudioCodecs_;
    std::vector<std::string> supportedFeatures_;
    std::optional<platform::SecureBytes> exporter_;
    std::optional<QUICClientHello> pendingClientHello_;
    std::optional<QUICHostHello> pendingHostHello_;
    std::optional<QUICHostAuthenticationExchange> exchange_;
    CredentialResolver credentialResolver_;
    IdentitySigner identitySigner_;
    HostNonceGenerator hostNonceGenerator_;
};

}  // namespace olvista
