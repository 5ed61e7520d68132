/*
 * Runs the client side of the framed session handshake as a state machine kept in state_. start
 * sends a hello; receive then accepts the host's acknowledgment, the authentication challenge, the
 * result, or a close. The acknowledgment is checked against what was offered, and the host's
 * identity and secret proof are verified over a transcript hash of both sides. Session keys are
 * then derived from an X25519 exchange and the durable secret. The challenge is answered with a
 * code signed over that hash, and the host's completion proof over this code must verify before
 * the state becomes Authenticated.
 */
#include "olvista/framed/ClientHandshake.hpp"

#include <algorithm>

#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/core/SecureIdentifier.hpp"
#include "olvista/framed/Challenge.hpp"
#include "platform/crypto/X25519.hpp"

namespace olvista {
namespace {

using Kind = ControlMessageKind;
using Code = HandshakeError::Code;
using Bytes = std::vector<std::uint8_t>;

// This is the required byte size of the durable secret.
constexpr std::size_t secretLength = 32;
// This is the required size of the host nonce and of the host ephemeral public key.
constexpr std::size_t keyMaterialLength = 32;
constexpr std::array<ProtocolVersion, 1> locallySupportedVersions{ProtocolVersion::v1};

constexpr std::string_view configurationUnavailableReason = "secure handshake configuration unavailable";
constexpr std::string_view contextUnavailableReason = "secure handshake context unavailable";
constexpr std::string_view versionReason = "version not supported by client";
constexpr std::string_view featureReason = "invalid feature selection";
constexpr std::string_view codecReason = "codec not supported by client";
constexpr std::string_view audioCodecReason = "audio codec not supported by client";
constexpr std::string_view hostVerificationReason = "host identity verification failed";
constexpr std::string_view negotiationFailedReason = "secure handshake negotiation failed";
constexpr std::string_view unspecifiedReason = "unspecified";
constexpr std::string_view hostAuthenticationFailedDiagnostic = "host authentication failed";
constexpr std::string_view completionInvalidReason = "host completion proof was invalid";

// An absent value fails, and so does a value of any other size.
bool hasLength(const std::optional<Bytes>& value, std::size_t length) {
    return value && value->size() == length;
}

}  // namespace

// An explicit supportedFeatures list is used unchanged. The initializer reads configuration_ after
// it has been moved in, so configuration_ must stay declared before supportedFeatures_.
ClientHandshake::ClientHandshake(Configuration configuration)
    : configuration_(std::move(configuration)),
      supportedFeatures_(configuration_.supportedFeatures ? *configuration_.supportedFeatures
                                                          : defaultFeatures(configuration_)) {}

std::vector<std::string> ClientHandshake::defaultFeatures(const Configuration& configuration) {
    std::vector<std::string> features = configuration.capabilities.supportedFeatures;
    const auto addWhen = [&](bool setting, std::string_view feature) {
        if (setting) {
            features.emplace_back(feature);
        }
    };
    addWhen(configuration.supportsFocusContext, ProtocolFeature::focusContext);
    addWhen(configuration.supportsHostAppearance, ProtocolFeature::hostAppearance);
    addWhen(configuration.supportsFocusedInputContext, ProtocolFeature::focusedInputContext);
    addWhen(configuration.supportsSystemAudioPlaybackAvailability,
            ProtocolFeature::systemAudioPlaybackAvailability);
    addWhen(configuration.supportsClientAppSwitcher, ProtocolFeature::clientAppSwitcher);
    addWhen(configuration.supportsCompactControlEncoding, ProtocolFeature::compactControlEncoding);
    addWhen(configuration.supportsTransientCursorInteractions, ProtocolFeature::transientCursorInteractions);
    // videoChunks is offered whatever the flags are.
    features.emplace_back(ProtocolFeature::videoChunks);
    features = ProtocolFeature::canonicalized(features);
    // std::unique removes only adjacent repeats, so this relies on canonicalized placing equal
    // identifiers next to each other. A duplicate can arise when a capability feature is also
    // added by its flag.
    features.erase(std::unique(features.begin(), features.end()), features.end());
    return features;
}

// Drops the ephemeral key material, the transcript context and the derived keys. The verification
// failures, the result failures and a close all call this.
void ClientHandshake::wipe() noexcept {
    securityPreparation_.reset();
    securityContext_.reset();
    sessionEncryptionKeys_.reset();
}

ControlMessage ClientHandshake::start() {
    // Any state other than Initial, including the Failed state left by a refused configuration,
    // makes this call throw.
    if (!std::holds_alternative<Initial>(state_)) {
        throw HandshakeError(Code::startCalledTwice);
    }
    std::vector<std::uint16_t> offeredVersions;
    for (const auto version : configuration_.identity.supportedVersions) {
        offeredVersions.push_back(version.rawValue());
    }
    // Versions are offered highest first. For example, raw values 1 and 3 are sent as 3, 1.
    std::sort(offeredVersions.begin(), offeredVersions.end(), std::greater<>());

    // This requires at least one version, a valid client identifier, a 32-byte durable secret, a
    // verify callback and requiresAuthenticatedHostIdentity set. It also requires an expected host
    // identifier carrying the host prefix and an expected host public key.
    bool configured = !configuration_.identity.supportedVersions.empty() &&
                      ClientIdentity::isValid(configuration_.identity.identifier) &&
                      configuration_.durableSecret && configuration_.durableSecret->size() == secretLength &&
                      configuration_.verify && configuration_.requiresAuthenticatedHostIdentity &&
                      configuration_.expectedHostIdentifier &&
                      configuration_.expectedHostIdentifier->starts_with(
                          ProtocolIdentifiers::Identity::hostIdentifierPrefix) &&
                      configuration_.expectedHostPublicKey;
    if (configured) {
        // Any Error from the offer checks becomes the same unconfigured outcome instead of
        // escaping with its own code.
        try {
            ProtocolVersionOffer::validate(offeredVersions);
            ProtocolFeature::validateOffer(supportedFeatures_);
            ProtocolWireValidation::validateCodecIdentifiers(configuration_.capabilities.decoderRawValues());
            ProtocolWireValidation::validateCodecIdentifiers(
                configuration_.capabilities.audioDecoderRawValues());
        } catch (const Error&) {
            configured = false;
        }
    }
    // No hello is produced in this case. The state records the reason, and the caller gets
    // securityNegotiationFailed.
    if (!configured) {
        state_ = Failed{std::string(configurationUnavailableReason)};
        throw HandshakeError(Code::securityNegotiationFailed);
    }

    // A fresh key pair and nonce are made on each start. The private half stays in
    // securityPreparation_ until the session keys exist.
    auto ephemeral = platform::X25519::generate();
    SecurityPreparation preparation{
        .nonce = Challenge::generate().nonce,
        .ephemeralPrivateKey = std::move(ephemeral.privateKey),
        .ephemeralPublicKey = Bytes(ephemeral.publicKey.begin(), ephemeral.publicKey.end()),
        .offeredVersions = offeredVersions,
        .offeredFeatures = supportedFeatures_,
    };
    control_message::Hello hello{
        .supportedVersions = offeredVersions,
        .clientName = configuration_.identity.name,
        .clientIdentifier = configuration_.identity.identifier,
        .supportedDecoders = configuration_.capabilities.decoderRawValues(),
        .supportedAudioDecoders = configuration_.capabilities.audioDecoderRawValues(),
        .wantsDisplayHidden = configuration_.wantsDisplayHidden,
        .wantsHostCursorHidden = configuration_.wantsHostCursorHidden,
        .supportedFeatures = supportedFeatures_,
        .clientNonce = preparation.nonce,
        .clientEphemeralPublicKey = preparation.ephemeralPublicKey,
        .purpose = SessionHandshakePurpose::session,
    };
    // The preparation is kept so that the acknowledgment is judged against exactly what this hello
    // offered.
    securityPreparation_ = std::move(preparation);
    state_ = AwaitingHelloAck{};
    return ControlMessage::make<Kind::hello>(std::move(hello));
}

std::optional<ControlMessage> ClientHandshake::receive(const ControlMessage& message) {
    // A message of any kind not listed below throws unexpectedMessage and leaves the state
    // unchanged.
    message.validateForWire(false);
    switch (message.kind()) {
        case Kind::helloAck:
            return receiveHelloAck(message.payload<Kind::helloAck>());
        case Kind::authenticationChallenge:
            return receiveChallenge(message.payload<Kind::authenticationChallenge>());
        case Kind::authenticationResult:
            return receiveResult(message.payload<Kind::authenticationResult>());
        case Kind::close:
            return receiveClose(message.payload<Kind::close>());
        default:
            throw HandshakeError(Code::unexpectedMessage);
    }
}

// This never returns: it records a do-not-retry termination and a Failed state, drops the
// preparation, and throws the given error.
void ClientHandshake::refuseAcknowledgment(TerminationCode code, std::string_view reason,
                                           const HandshakeError& error) {
    failureTermination_ = Termination{code, RetryDisposition::doNotRetry, std::nullopt, std::string(reason)};
    state_ = Failed{std::string(reason)};
    securityPreparation_.reset();
    throw error;
}

std::optional<ControlMessage> ClientHandshake::receiveHelloAck(const control_message::HelloAck& helloAck) {
    // This also refuses a second acknowledgment, because the first one moves the state on.
    if (!std::holds_alternative<AwaitingHelloAck>(state_)) {
        throw HandshakeError(Code::unexpectedMessage);
    }
    // This failure records no termination, unlike the refusals below.
    if (!securityPreparation_) {
        state_ = Failed{std::string(contextUnavailableReason)};
        throw HandshakeError(Code::securityNegotiationFailed);
    }
    try {
        ProtocolVersionOffer::validateSelection(helloAck.chosenVersion, securityPreparation_->offeredVersions,
                                                locallySupportedVersions);
    } catch (const Error&) {
        refuseAcknowledgment(TerminationCode::incompatibleVersion, versionReason,
                             HandshakeError(Code::noCommonVersion));
    }
    try {
        ProtocolFeature::validateSelection(helloAck.selectedFeatures, securityPreparation_->offeredFeatures,
                                           ProtocolFeature::all());
    } catch (const Error&) {
        refuseAcknowledgment(TerminationCode::protocolViolation, featureReason,
                             HandshakeError(Code::securityNegotiationFailed));
    }
    const auto& decoders = configuration_.capabilities.supportedDecoders;
    // The chosen video codec must be one of the client's decoders.
    if (std::find(decoders.begin(), decoders.end(), helloAck.selectedCodec) == decoders.end()) {
        refuseAcknowledgment(TerminationCode::noCommonCodec, codecReason,
                             HandshakeError(Code::noCommonCodec));
    }
    std::optional<SystemAudioCodec> audioCodec;
    if (helloAck.selectedAudioCodec) {
        // Any audio selection is refused when the client listed no audio decoders.
        if (configuration_.capabilities.supportedAudioDecoders.empty()) {
            refuseAcknowledgment(TerminationCode::noCommonCodec, audioCodecReason,
                                 HandshakeError(Code::noCommonCodec));
        }
        audioCodec = SystemAudioCodec::linearPCMInt16;
    }
    selectedAudioCodec_ = audioCodec;
    selectedFeatures_ = helloAck.selectedFeatures;
    // These values are stored before host verification, so they remain set even when verification
    // then throws.
    hostFeatures_ = NegotiatedSessionFeatures::of(selectedFeatures_);

    // This throws on any verification failure, so the state advances only after the host is
    // verified and the keys exist.
    verifyHostAndDeriveKeys(helloAck);
    state_ =
        AwaitingChallenge{*ProtocolVersion::fromRawValue(helloAck.chosenVersion), helloAck.selectedCodec};
    return std::nullopt;
}

void ClientHandshake::verifyHostAndDeriveKeys(const control_message::HelloAck& helloAck) {
    // Both helpers set a Failed state, wipe all key material and throw, so nothing after a failed
    // check runs.
    const auto failVerification = [&](const HandshakeError& error) {
        state_ = Failed{std::string(hostVerificationReason)};
        wipe();
        throw error;
    };
    const auto failNegotiation = [&] {
        state_ = Failed{std::string(negotiationFailedReason)};
        wipe();
        throw HandshakeError(Code::securityNegotiationFailed);
    };

    const auto& secret = configuration_.durableSecret;
    // Every host security field must be present and the right size, and the host identifier must
    // match its public key, before any cryptography runs.
    if (!helloAck.hostPublicKey || !hasLength(helloAck.hostNonce, keyMaterialLength) ||
        !hasLength(helloAck.hostEphemeralPublicKey, keyMaterialLength) || !helloAck.identitySignature ||
        !helloAck.hostSecretProof || !configuration_.verify || !secret || secret->size() != secretLength ||
        !HostPublicIdentity::isValid(helloAck.hostIdentifier, *helloAck.hostPublicKey)) {
        failVerification(HandshakeError(Code::securityNegotiationFailed));
    }
    // A configured identifier or public key that differs from the acknowledgment's gives
    // hostIdentityMismatch instead of a generic failure.
    if ((configuration_.expectedHostIdentifier &&
         *configuration_.expectedHostIdentifier != helloAck.hostIdentifier) ||
        (configuration_.expectedHostPublicKey &&
         *configuration_.expectedHostPublicKey != *helloAck.hostPublicKey)) {
        failVerification(HandshakeError(Code::hostIdentityMismatch));
    }

    SessionHandshakeSecurity::TranscriptHash transcriptHash{};
    try {
        // The hash covers both sides' offers, identities, nonces, ephemeral keys, displays and
        // selections. Any change to either hello therefore changes every proof built on it.
        transcriptHash = SessionHandshakeSecurity::transcriptHash(SessionHandshakeSecurity::Transcript{
            .selectedVersion = helloAck.chosenVersion,
            .clientSupportedVersions = securityPreparation_->offeredVersions,
            .clientSupportedFeatures = securityPreparation_->offeredFeatures,
            .selectedFeatures = helloAck.selectedFeatures,
            .clientName = configuration_.identity.name,
            .clientIdentifier = configuration_.identity.identifier,
            .clientSupportedDecoders = configuration_.capabilities.decoderRawValues(),
            .clientSupportedAudioDecoders = configuration_.capabilities.audioDecoderRawValues(),
            .clientWantsDisplayHidden = configuration_.wantsDisplayHidden,
            .clientWantsHostCursorHidden = configuration_.wantsHostCursorHidden,
            .clientNonce = securityPreparation_->nonce,
            .clientEphemeralPublicKey = securityPreparation_->ephemeralPublicKey,
            .hostName = helloAck.hostName,
            .hostIdentifier = helloAck.hostIdentifier,
            .hostPublicKey = *helloAck.hostPublicKey,
            .hostNonce = *helloAck.hostNonce,
            .hostEphemeralPublicKey = *helloAck.hostEphemeralPublicKey,
            .hostDisplays = helloAck.availableDisplays,
            .selectedCodec = helloAck.selectedCodec,
            .selectedAudioCodec = helloAck.selectedAudioCodec,
        });
    } catch (const std::exception&) {
        failNegotiation();
    }

    // The signature over the transcript shows the host holds the private key for hostPublicKey.
    if (!HostPublicIdentity::verify(*helloAck.identitySignature,
                                    SessionHandshakeSecurity::hostIdentityProofPayload(transcriptHash),
                                    *helloAck.hostPublicKey)) {
        failVerification(HandshakeError(Code::hostIdentityMismatch));
    }
    // A host secret proof that the verify callback rejects gives invalidMAC.
    if (!configuration_.verify(*helloAck.hostSecretProof,
                               SessionHandshakeSecurity::hostSecretProofPayload(transcriptHash))) {
        failVerification(HandshakeError(Code::invalidMAC));
    }

    std::optional<SessionEncryptionKeys> keys;
    try {
        // The keys combine the ephemeral shared secret with the durable secret and the transcript
        // hash, which binds them to this exchange.
        const auto sharedSecret = platform::X25519::sharedSecret(
            securityPreparation_->ephemeralPrivateKey.view(), *helloAck.hostEphemeralPublicKey);
        keys =
            SessionHandshakeSecurity::deriveSessionKeys(sharedSecret.view(), secret->view(), transcriptHash);
    } catch (const std::exception&) {
        failNegotiation();
    }
    // The client code stays empty until the challenge is answered. The ephemeral private key is
    // dropped once the keys exist.
    securityContext_ = SecurityContext{transcriptHash, std::nullopt};
    securityPreparation_.reset();
    sessionEncryptionKeys_ = std::move(keys);
}

std::optional<ControlMessage> ClientHandshake::receiveChallenge(
    const control_message::AuthChallenge& challenge) {
    const auto* awaiting = std::get_if<AwaitingChallenge>(&state_);
    if (awaiting == nullptr) {
        throw HandshakeError(Code::unexpectedMessage);
    }
    if (!securityContext_) {
        state_ = Failed{std::string(contextUnavailableReason)};
        securityPreparation_.reset();
        sessionEncryptionKeys_.reset();
        throw HandshakeError(Code::securityNegotiationFailed);
    }
    // The code signs the transcript hash together with the host's nonce. It is kept so that the
    // host's completion proof can be checked against it.
    Bytes code = configuration_.sign(SessionHandshakeSecurity::clientAuthenticationPayload(
        securityContext_->transcriptHash, challenge.nonce));
    securityContext_->clientAuthenticationCode = code;
    state_ = AwaitingResult{awaiting->version, awaiting->selectedCodec};
    return ControlMessage::make<Kind::authenticationResponse>(control_message::AuthResponse{std::move(code)});
}

std::optional<ControlMessage> ClientHandshake::receiveResult(const control_message::AuthResult& result) {
    const auto* awaiting = std::get_if<AwaitingResult>(&state_);
    if (awaiting == nullptr) {
        throw HandshakeError(Code::unexpectedMessage);
    }
    // A refusal from the host does not throw. Its termination is kept, its diagnostic (or
    // "unspecified") becomes the reason, and nothing is sent back.
    if (!result.didSucceed) {
        failureTermination_ = result.termination;
        state_ =
            Failed{result.termination && result.termination->diagnostic ? *result.termination->diagnostic
                                                                        : std::string(unspecifiedReason)};
        wipe();
        return std::nullopt;
    }
    // Success needs a host proof over the transcript hash and this client's own code. A missing
    // piece or a failed check falls through to the failure below.
    if (securityContext_ && result.hostProof && securityContext_->clientAuthenticationCode &&
        configuration_.verify &&
        configuration_.verify(*result.hostProof, SessionHandshakeSecurity::hostCompletionPayload(
                                                     securityContext_->transcriptHash,
                                                     *securityContext_->clientAuthenticationCode))) {
        state_ = Authenticated{awaiting->version, awaiting->selectedCodec};
        // Only the transcript context is released; the session keys are kept.
        securityContext_.reset();
        return std::nullopt;
    }
    // A bad or missing completion proof is recorded as authenticationFailed with rePair.
    failureTermination_ = Termination{TerminationCode::authenticationFailed, RetryDisposition::rePair,
                                      std::nullopt, std::string(hostAuthenticationFailedDiagnostic)};
    state_ = Failed{std::string(completionInvalidReason)};
    wipe();
    throw HandshakeError(Code::invalidMAC);
}

std::optional<ControlMessage> ClientHandshake::receiveClose(const control_message::Close& close) {
    // A close is accepted in any state. Its termination is kept, the keys are wiped, and the
    // returned closeAck echoes the close identifier.
    failureTermination_ = close.termination;
    state_ = Failed::closedBy(close.termination);
    wipe();
    return ControlMessage::make<Kind::closeAck>(control_message::CloseAck{close.identifier});
}

}  // namespace olvista
