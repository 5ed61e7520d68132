/*
 * Builds the host's answer to a client hello and refuses any value the handshake does not allow.
 * Every argument is moved into its member first and the checks then read the stored members, so a
 * throw means no object exists. The checks run one after another and the first failure is the one
 * thrown.
 */
#include "olvista/quic-session/QUICHostHello.hpp"

#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/core/ProtocolVersion.hpp"
#include "olvista/quic-session/QUICHandshakeError.hpp"
#include "olvista/quic-session/QUICHandshakeFieldRules.hpp"

namespace olvista {

QUICHostHello::QUICHostHello(QUICHandshakePurpose purpose, UUID sessionIdentifier,
                             std::string clientIdentifier, std::vector<std::uint8_t> hostNonce,
                             QUICTransportBinding binding, std::uint16_t chosenVersion,
                             VideoCodec selectedCodec, std::optional<SystemAudioCodec> selectedAudioCodec,
                             std::vector<std::string> selectedFeatures, QUICSessionPolicy policy)
    : purpose_(purpose),
      sessionIdentifier_(sessionIdentifier),
      clientIdentifier_(std::move(clientIdentifier)),
      hostNonce_(std::move(hostNonce)),
      binding_(std::move(binding)),
      chosenVersion_(chosenVersion),
      selectedCodec_(selectedCodec),
      selectedAudioCodec_(selectedAudioCodec),
      selectedFeatures_(std::move(selectedFeatures)),
      policy_(policy) {
    using Code = QUICHandshakeError::Code;
    // These three delegated checks throw QUICHandshakeError before any purpose, version or codec
    // rule is looked at.
    QUICHandshakeFieldRules::checkSessionIdentifier(sessionIdentifier_);
    QUICHandshakeFieldRules::checkClientIdentifier(clientIdentifier_);
    QUICHandshakeFieldRules::checkNonce(hostNonce_);
    if (purpose_ == QUICHandshakePurpose::transportCheck && !policy_.isEmpty()) {
        throw QUICHandshakeError(Code::invalidPolicy);
    }
    // Only the raw value of ProtocolVersion::v1 passes; any other number throws.
    if (chosenVersion_ != ProtocolVersion::v1.rawValue()) {
        throw QUICHandshakeError(Code::unsupportedVersion);
    }
    // Only hevcWithAlpha is refused here; every other codec value passes.
    if (selectedCodec_ == VideoCodec::hevcWithAlpha) {
        throw QUICHandshakeError(Code::invalidCodec);
    }
    // The offer is validated before its dependencies, so a malformed list reports that before a
    // missing dependency.
    ProtocolFeature::validateOffer(selectedFeatures_);
    ProtocolFeature::validateDependencies(selectedFeatures_, ProtocolFeature::quicTransportDependencies());
}

}  // namespace olvista
