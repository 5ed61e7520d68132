/*
 * Checks the host's setup for a direct QUIC session and turns it, for each connection, into a
 * framed host handshake. The constructor throws QUICHandshakeStateError with invalidConfiguration
 * for a zero session identifier, a zero generation, no video codecs, a missing callback, or codec
 * identifiers, a feature offer or a client identifier that fail validation.
 * requiringDirectAdmission rebuilds the configuration with the direct-admission feature added
 * once. makePreparation pins the client's pairing secret. It builds a QUICHostHandshake whose
 * resolver gives out only that pinned secret while it is still current. It returns the handshake
 * together with that currency check.
 */
#include "kestrand/quic-transport/QUICNativeHostSessionConfiguration.hpp"

#include <algorithm>
#include <memory>

#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/core/SecureIdentifier.hpp"
#include "olvista/framed/Challenge.hpp"
#include "olvista/messages/RawValueNames.hpp"
#include "olvista/quic-session/QUICHandshakeStateError.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"

namespace kestrand {
namespace {

using olvista::QUICHandshakeStateError;
namespace Feature = olvista::ProtocolFeature;

[[noreturn]] void fail(QUICHandshakeStateError::Code code) {
    throw QUICHandshakeStateError(code);
}

// Turns each codec into its raw wire string, in the same order, so the validator checks exactly
// the values that will be offered.
template <typename Codec>
std::vector<std::string> rawValues(const std::vector<Codec>& codecs) {
    std::vector<std::string> values;
    values.reserve(codecs.size());
    for (const auto codec : codecs) {
        values.emplace_back(olvista::rawValue(codec));
    }
    return values;
}

// The same list with every `feature` taken out and one put back, in canonical order.
std::vector<std::string> withOnce(std::vector<std::string> features, std::string_view feature) {
    // std::erase drops every copy, so a list holding the feature twice, once or not at all ends
    // with exactly one before it is put in canonical order.
    std::erase(features, feature);
    features.emplace_back(feature);
    return Feature::canonicalized(features);
}

// True only when a secret was resolved and equals the pinned bytes; an empty optional, as for an
// unpaired client, never matches.
bool matches(const std::optional<platform::SecureBytes>& secret, const platform::SecureBytes& pinned) {
    return secret && secret->size() == pinned.size() && *secret == pinned;
}

}  // namespace

QUICNativeHostSessionConfiguration::QUICNativeHostSessionConfiguration(
    olvista::UUID sessionIdentifier, std::uint64_t generation, olvista::QUICTransportBinding binding,
    std::string expectedClientIdentifier, olvista::HostCapabilities capabilities,
    std::vector<std::string> supportedFeatures, olvista::QUICSessionPolicy policy,
    CredentialResolver credentialResolver, IdentitySigner identitySigner,
    HostNonceGenerator hostNonceGenerator)
    : sessionIdentifier_(sessionIdentifier),
      generation_(generation),
      binding_(std::move(binding)),
      expectedClientIdentifier_(std::move(expectedClientIdentifier)),
      capabilities_(std::move(capabilities)),
      supportedFeatures_(std::move(supportedFeatures)),
      policy_(policy),
      credentialResolver_(std::move(credentialResolver)),
      identitySigner_(std::move(identitySigner)),
      hostNonceGenerator_(std::move(hostNonceGenerator)) {
    // Each failure throws, so a configuration object exists only once every check has passed.
    if (sessionIdentifier_ == olvista::QUICReliableStreamCodec::zeroIdentifier || generation_ == 0 ||
        capabilities_.supportedCodecs.empty()) {
        fail(QUICHandshakeStateError::Code::invalidConfiguration);
    }
    olvista::ProtocolWireValidation::validateCodecIdentifiers(rawValues(capabilities_.supportedCodecs));
    olvista::ProtocolWireValidation::validateCodecIdentifiers(rawValues(capabilities_.supportedAudioCodecs));
    Feature::validateOffer(supportedFeatures_);
    if (!olvista::ClientIdentity::isValid(expectedClientIdentifier_)) {
        fail(QUICHandshakeStateError::Code::invalidConfiguration);
    }
    // Not part of the offer's checks, but a configuration that cannot reach a secret or sign can
    // never complete a handshake: refused here rather than when a client has already arrived.
    if (!credentialResolver_ || !identitySigner_ || !hostNonceGenerator_) {
        fail(QUICHandshakeStateError::Code::invalidConfiguration);
    }
}

// Going through the constructor runs all its checks again on the changed feature list; the
// callbacks are passed along unchanged.
QUICNativeHostSessionConfiguration QUICNativeHostSessionConfiguration::requiringDirectAdmission() const {
    return QUICNativeHostSessionConfiguration(
        sessionIdentifier_, generation_, binding_, expectedClientIdentifier_, capabilities_,
        withOnce(supportedFeatures_, Feature::quicDirectAdmission), policy_, credentialResolver_,
        identitySigner_, hostNonceGenerator_);
}

// The two datagram features are offered whatever `supportedFeatures` holds; erasing them first
// keeps each from appearing twice.
std::vector<std::string> QUICNativeHostSessionConfiguration::offeredFeatures(
    const std::vector<std::string>& supportedFeatures) {
    std::vector<std::string> features = supportedFeatures;
    std::erase(features, Feature::quicVideoDatagrams);
    std::erase(features, Feature::quicAudioDatagrams);
    features.emplace_back(Feature::quicVideoDatagrams);
    features.emplace_back(Feature::quicAudioDatagrams);
    return Feature::canonicalized(features);
}

std::vector<std::uint8_t> QUICNativeHostSessionConfiguration::makeHostNonce() {
    return olvista::Challenge::generate().nonce;
}

QUICNativeSessionPreparation QUICNativeHostSessionConfiguration::makePreparation(
    const platform::SecureBytes& exporter) const {
    // A missing secret, or one not `pairingSecretByteCount` bytes long, fails before any handshake
    // state is built.
    auto resolved = credentialResolver_(expectedClientIdentifier_);
    if (!resolved || resolved->size() != pairingSecretByteCount) {
        fail(QUICHandshakeStateError::Code::credentialUnavailable);
    }
    // The secret is pinned now: a client re-paired or unpaired later no longer matches it.
    const auto pinned = std::make_shared<const platform::SecureBytes>(std::move(*resolved));
    // Resolves the secret again on every call and compares it with the pinned one; the shared
    // pointer keeps the pinned bytes alive for both lambdas and the returned preparation.
    std::function<bool()> credentialIsCurrent = [resolver = credentialResolver_,
                                                 client = expectedClientIdentifier_,
                                                 pinned] { return matches(resolver(client), *pinned); };
    olvista::QUICHostHandshake::CredentialResolver handshakeResolver =
        [client = expectedClientIdentifier_, pinned,
         credentialIsCurrent](std::string_view identifier) -> std::optional<platform::SecureBytes> {
        // Another identifier, or this client once re-paired or unpaired, gets no secret, so the
        // handshake cannot go on with a stale one.
        if (identifier != client || !credentialIsCurrent()) {
            return std::nullopt;
        }
        return pinned->copy();
    };
    olvista::QUICHostHandshake host(sessionIdentifier_, expectedClientIdentifier_,
                                    olvista::QUICHandshakePurpose::normalSession, policy_, binding_,
                                    exporter.copy(), generation_, capabilities_.supportedCodecs,
                                    capabilities_.supportedAudioCodecs, offeredFeatures(supportedFeatures_),
                                    std::move(handshakeResolver), identitySigner_, hostNonceGenerator_);
    // Checked again after the handshake is built, so a pairing change since the secret was
    // resolved fails here rather than partway through the handshake.
    if (!credentialIsCurrent()) {
        fail(QUICHandshakeStateError::Code::credentialUnavailable);
    }
    // The check travels with the handshake so the caller can confirm the credential again later.
    return QUICNativeSessionPreparation{
        olvista::QUICFramedHandshake(std::move(host), sessionIdentifier_, generation_),
        std::move(credentialIsCurrent)};
}

}  // namespace kestrand
