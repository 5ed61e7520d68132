#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "olvista/messages/StreamConfiguration.hpp"
#include "olvista/quic-session/QUICClientAuthenticationExchange.hpp"
#include "olvista/quic-session/QUICClientHello.hpp"
#include "olvista/quic-session/QUICHostAuthenticationExchange.hpp"
#include "olvista/quic-session/QUICHostHello.hpp"
#include "olvista/quic-session/QUICSessionAuthentication.hpp"
#include "olvista/quic-session/QUICTransportBinding.hpp"

namespace olvista {

// What both ends agreed in their hellos, checked against the client's offer, the trusted host
// binding and the local capabilities, with the transcript every proof is bound to. Both ends build
// it from the hello bytes exactly as they travelled, so both compute the same transcript.
class QUICHandshakeNegotiation {
public:
    using VideoCodec = control_message::VideoCodec;

    // The host's answer to a client hello: its own codec order decides, features are the client's
    // that it supports (in the client's order) without those the QUIC transport cannot carry.
    static QUICHostHello selectHostHello(const QUICClientHello& clientHello,
                                         const QUICTransportBinding& binding,
                                         std::span<const std::uint8_t> hostNonce,
                                         std::span<const VideoCodec> supportedVideoCodecs,
                                         std::span<const SystemAudioCodec> supportedAudioCodecs,
                                         std::span<const std::string> supportedFeatures);

    // Throws the first failed check: decoding errors, QUICHandshakeNegotiationError, the shared
    // validators' errors, then the transcript's.
    QUICHandshakeNegotiation(std::span<const std::uint8_t> clientHelloBytes,
                             std::span<const std::uint8_t> hostHelloBytes,
                             const QUICTransportBinding& trustedBinding,
                             std::span<const VideoCodec> locallySupportedVideoCodecs,
                             std::span<const SystemAudioCodec> locallySupportedAudioCodecs,
                             std::span<const std::string> locallySupportedFeatures,
                             std::span<const std::uint8_t> exporter);

    // QUICAuthenticationExchangeError: invalidGeneration for 0, then invalidPairingSecret.
    QUICHostAuthenticationExchange makeHostExchange(platform::SecureBytes pairingSecret,
                                                    std::uint64_t generation) const;
    QUICClientAuthenticationExchange makeClientExchange(platform::SecureBytes pairingSecret,
                                                        std::uint64_t generation) const;

    const QUICClientHello& clientHello() const noexcept { return clientHello_; }
    const QUICHostHello& hostHello() const noexcept { return hostHello_; }
    const QUICSessionAuthentication::Transcript& transcript() const noexcept { return transcript_; }

    bool operator==(const QUICHandshakeNegotiation&) const = default;

private:
    QUICHandshakeNegotiation(QUICClientHello clientHello, QUICHostHello hostHello,
                             QUICSessionAuthentication::Transcript transcript);

    QUICClientHello clientHello_;
    QUICHostHello hostHello_;
    QUICSessionAuthentication::Transcript transcript_;
};

}  // namespace olvista
