/*
 * Builds a client hello and throws instead of constructing one that breaks the handshake rules.
 * Every argument is first moved into its member, then the checks run on those members, so a
 * failure throws before any object exists. Single-field rules come from the shared field-rule and
 * wire-validation helpers; the constructor adds the cross-field rules itself.
 */
#include "olvista/quic-session/QUICClientHello.hpp"

#include <algorithm>

#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/core/ProtocolVersion.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/messages/StreamConfiguration.hpp"
#include "olvista/quic-session/QUICHandshakeError.hpp"
#include "olvista/quic-session/QUICHandshakeFieldRules.hpp"

namespace olvista {

QUICClientHello::QUICClientHello(QUICHandshakePurpose purpose, UUID sessionIdentifier,
                                 std::string clientIdentifier, std::string expectedHostIdentifier,
                                 std::vector<std::uint8_t> clientNonce,
                                 std::vector<std::uint16_t> supportedVersions,
                                 std::vector<std::string> supportedDecoders,
                                 std::vector<std::string> supportedAudioDecoders,
                                 std::vector<std::string> supportedFeatures, QUICSessionPolicy policy)
    : purpose_(purpose),
      sessionIdentifier_(sessionIdentifier),
      clientIdentifier_(std::move(clientIdentifier)),
      expectedHostIdentifier_(std::move(expectedHostIdentifier)),
      clientNonce_(std::move(clientNonce)),
      supportedVersions_(std::move(supportedVersions)),
      supportedDecoders_(std::move(supportedDecoders)),
      supportedAudioDecoders_(std::move(supportedAudioDecoders)),
      supportedFeatures_(std::move(supportedFeatures)),
      policy_(policy) {
    using Code = QUICHandshakeError::Code;
    // The checks must read the members: by this point the initializer list has moved the string
    // and vector parameters out.
    QUICHandshakeFieldRules::checkSessionIdentifier(sessionIdentifier_);
    QUICHandshakeFieldRules::checkClientIdentifier(clientIdentifier_);
    QUICHandshakeFieldRules::checkHostIdentifier(expectedHostIdentifier_);
    QUICHandshakeFieldRules::checkNonce(clientNonce_);
    // A transport check carries no policy wish, so any non-empty policy with that purpose is
    // refused.
    if (purpose_ == QUICHandshakePurpose::transportCheck && !policy_.isEmpty()) {
        throw QUICHandshakeError(Code::invalidPolicy);
    }
    // The general offer rules run first, so a malformed list fails with the offer's own error
    // rather than unsupportedVersion.
    ProtocolVersionOffer::validate(supportedVersions_);
    const auto offers = [&](std::uint16_t version) {
        return std::find(supportedVersions_.begin(), supportedVersions_.end(), version) !=
               supportedVersions_.end();
    };
    // Example: an offer holding version 1 and also 0 is still refused, and an offer lacking
    // version 1 is refused whatever else it lists.
    if (!offers(ProtocolVersion::v1.rawValue()) || offers(0)) {
        throw QUICHandshakeError(Code::unsupportedVersion);
    }
    // The audio list may be empty; only the video list must be non-empty, below.
    ProtocolWireValidation::validateCodecIdentifiers(supportedDecoders_);
    ProtocolWireValidation::validateCodecIdentifiers(supportedAudioDecoders_);
    // The raw wire name is used because the offer holds codec names as strings.
    const std::string_view alphaName = rawValue(control_message::VideoCodec::hevcWithAlpha);
    // The alpha codec is never offered as a decoder; the control codec expects it only on
    // pulled-window surfaces, never as the selected codec.
    if (supportedDecoders_.empty() || std::find(supportedDecoders_.begin(), supportedDecoders_.end(),
                                                alphaName) != supportedDecoders_.end()) {
        throw QUICHandshakeError(Code::invalidCodec);
    }
    ProtocolFeature::validateOffer(supportedFeatures_);
}

}  // namespace olvista
