#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "olvista/core/UUID.hpp"
#include "olvista/messages/StreamConfiguration.hpp"
#include "olvista/quic-session/QUICSessionPolicy.hpp"
#include "olvista/quic-session/QUICTransportBinding.hpp"

namespace olvista {

// The host's answer to a client hello: its transport binding, its nonce and what it chose from the
// client's offer. A clean value with its own rules; the binary form is QUICHandshakeCodec's.
class QUICHostHello {
public:
    using VideoCodec = control_message::VideoCodec;

    // Checks in this order and throws the first failure: session identifier, client identifier,
    // nonce (QUICHandshakeError); a policy wish on a transport check (invalidPolicy); version 1
    // (unsupportedVersion); a codec other than "hevcWithAlpha" (invalidCodec); the feature offer and
    // its dependencies, "pulled-windows" counting as needing "quic-video-datagrams"
    // (ProtocolNegotiationError). The binding was checked when it was made.
    QUICHostHello(QUICHandshakePurpose purpose, UUID sessionIdentifier, std::string clientIdentifier,
                  std::vector<std::uint8_t> hostNonce, QUICTransportBinding binding,
                  std::uint16_t chosenVersion, VideoCodec selectedCodec,
                  std::optional<SystemAudioCodec> selectedAudioCodec,
                  std::vector<std::string> selectedFeatures, QUICSessionPolicy policy);

    QUICHandshakePurpose purpose() const noexcept { return purpose_; }
    const UUID& sessionIdentifier() const noexcept { return sessionIdentifier_; }
    const std::string& clientIdentifier() const noexcept { return clientIdentifier_; }
    const std::vector<std::uint8_t>& hostNonce() const noexcept { return hostNonce_; }
    const QUICTransportBinding& binding() const noexcept { return binding_; }
    std::uint16_t chosenVersion() const noexcept { return chosenVersion_; }
    VideoCodec selectedCodec() const noexcept { return selectedCodec_; }
    std::optional<SystemAudioCodec> selectedAudioCodec() const noexcept { return selectedAudioCodec_; }
    const std::vector<std::string>& selectedFeatures() const noexcept { return selectedFeatures_; }
    QUICSessionPolicy policy() const noexcept { return policy_; }

    bool operator==(const QUICHostHello&) const = default;

private:
    QUICHandshakePurpose purpose_;
    UUID sessionIdentifier_;
    std::string clientIdentifier_;
    std::vector<std::uint8_t> hostNonce_;
    QUICTransportBinding binding_;
    std::uint16_t chosenVersion_;
    VideoCodec selectedCodec_;
    std::optional<SystemAudioCodec> selectedAudioCodec_;
    std::vector<std::string> selectedFeatures_;
    QUICSessionPolicy policy_;
};

}  // namespace olvista
