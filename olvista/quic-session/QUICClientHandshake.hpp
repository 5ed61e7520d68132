#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "olvista/messages/StreamConfiguration.hpp"
#include "olvista/quic-session/QUICClientAuthenticationExchange.hpp"
#include "olvista/quic-session/QUICClientHello.hpp"
#include "olvista/quic-session/QUICHandshakeStateError.hpp"
#include "olvista/quic-session/QUICHostHello.hpp"
#include "olvista/quic-session/QUICTransportBinding.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// The client's side of the session handshake, as bytes in and bytes out: send the hello, check the
// host's hello against the trusted binding, answer the host's proofs, accept the completion.
// Secrets are dropped as soon as the next step no longer needs them, and on every failure.
class QUICClientHandshake {
public:
    using VideoCodec = control_message::VideoCodec;
    enum class State : std::uint8_t {
        initial,
        awaitingHostHello,
        awaitingHostProof,
        awaitingHostCompletion,
        verified,
        failed,
        cancelled,
    };

    // invalidConfiguration for generation 0, a secret or exporter that is not 32 bytes, no video
    // codec, or a hello addressed to another host than the trusted binding.
    QUICClientHandshake(QUICClientHello hello, QUICTransportBinding trustedBinding,
                        platform::SecureBytes pairingSecret, platform::SecureBytes exporter,
                        std::uint64_t generation, std::vector<VideoCodec> locallySupportedVideoCodecs,
                        std::vector<SystemAudioCodec> locallySupportedAudioCodecs,
                        std::vector<std::string> locallySupportedFeatures);

    // Returns the encoded client hello.
    std::vector<std::uint8_t> start(std::uint64_t generation);
    // Takes one encoded message; returns the message to send, if any.
    std::optional<std::vector<std::uint8_t>> receive(std::span<const std::uint8_t> bytes,
                                                     std::uint64_t generation);
    void cancel(std::uint64_t generation);

    std::uint64_t generation() const noexcept { return generation_; }
    State state() const noexcept { return state_; }
    const std::optional<QUICHostHello>& negotiatedHello() const noexcept { return negotiatedHello_; }
    bool holdsSecrets() const noexcept { return pairingSecret_ || exporter_ || exchange_; }

private:
    void checkGeneration(std::uint64_t generation) const;
    void failCleanup() noexcept;
    std::optional<std::vector<std::uint8_t>> process(std::span<const std::uint8_t> bytes);

    std::uint64_t generation_;
    State state_ = State::initial;
    std::optional<QUICHostHello> negotiatedHello_;
    QUICClientHello hello_;
    QUICTransportBinding trustedBinding_;
    std::vector<VideoCodec> locallySupportedVideoCodecs_;
    std::vector<SystemAudioCodec> locallySupportedAudioCodecs_;
    std::vector<std::string> locallySupportedFeatures_;
    std::optional<platform::SecureBytes> pairingSecret_;
    std::optional<platform::SecureBytes> exporter_;
    std::optional<std::vector<std::uint8_t>> clientHelloBytes_;
    std::optional<QUICHostHello> pendingHostHello_;
    std::optional<QUICClientAuthenticationExchange> exchange_;
};

}  // namespace olvista
