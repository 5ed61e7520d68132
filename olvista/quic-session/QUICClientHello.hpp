#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICSessionPolicy.hpp"

namespace olvista {

// The client's opening message of a session handshake: which session, who it is, which host it
// means to reach, and what it can decode and use. Exists only in a valid form: the constructor and
// the decoder apply the same rules.
class QUICClientHello {
public:
    // Checks in this order and throws the first failure: session identifier, client identifier,
    // expected host identifier, nonce (QUICHandshakeError); a policy wish on a transport check
    // (invalidPolicy); the version offer (ProtocolNegotiationError), version 1 offered and 0 not
    // (unsupportedVersion); the two codec lists (ProtocolWireValidationError); at least one video
    // decoder and never "hevcWithAlpha" (invalidCodec); the feature offer (ProtocolNegotiationError).
    QUICClientHello(QUICHandshakePurpose purpose, UUID sessionIdentifier, std::string clientIdentifier,
                    std::string expectedHostIdentifier, std::vector<std::uint8_t> clientNonce,
                    std::vector<std::uint16_t> supportedVersions, std::vector<std::string> supportedDecoders,
                    std::vector<std::string> supportedAudioDecoders,
                    std::vector<std::string> supportedFeatures, QUICSessionPolicy policy);

    QUICHandshakePurpose purpose() const noexcept { return purpose_; }
    const UUID& sessionIdentifier() const noexcept { return sessionIdentifier_; }
    const std::string& clientIdentifier() const noexcept { return clientIdentifier_; }
    const std::string& expectedHostIdentifier() const noexcept { return expectedHostIdentifier_; }
    const std::vector<std::uint8_t>& clientNonce() const noexcept { return clientNonce_; }
    const std::vector<std::uint16_t>& supportedVersions() const noexcept { return supportedVersions_; }
    const std::vector<std::string>& supportedDecoders() const noexcept { return supportedDecoders_; }
    const std::vector<std::string>& supportedAudioDecoders() const noexcept {
        return supportedAudioDecoders_;
    }
    const std::vector<std::string>& supportedFeatures() const noexcept { return supportedFeatures_; }
    QUICSessionPolicy policy() const noexcept { return policy_; }

    bool operator==(const QUICClientHello&) const = default;

private:
    QUICHandshakePurpose purpose_;
    UUID sessionIdentifier_;
    std::string clientIdentifier_;
    std::string expectedHostIdentifier_;
    std::vector<std::uint8_t> clientNonce_;
    std::vector<std::uint16_t> supportedVersions_;
    std::vector<std::string> supportedDecoders_;
    std::vector<std::string> supportedAudioDecoders_;
    std::vector<std::string> supportedFeatures_;
    QUICSessionPolicy policy_;
};

}  // namespace olvista
