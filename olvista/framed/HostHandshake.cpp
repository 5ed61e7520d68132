/*
 * Runs the host side of a framed handshake as a state machine. receive dispatches a hello, an
 * authentication response or a close; each handler checks the current state and returns the
 * control messages to send back. A hello moves AwaitingHello to AwaitingResponse after negotiating
 * version, codec, audio and features and deriving session keys from an X25519 exchange plus the
 * pairing secret. It answers with a signed helloAck and a challenge. The response then leads to
 * Authenticated or Failed. Every failure sets Failed and wipes the held secrets, either throwing
 * or returning a close.
 */
#include "olvista/framed/HostHandshake.hpp"

#include <algorithm>
#include <array>

#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/core/SecureIdentifier.hpp"
#include "platform/crypto/HmacSha256.hpp"
#include "platform/crypto/X25519.hpp"

namespace olvista {
namespace {

using Kind = ControlMessageKind;
using Code = HandshakeError::Code;

// Pairing secrets of any other length are treated as unresolved.
constexpr std::size_t secretLength = 32;
// The required length of both the client nonce and the client ephemeral public key.
constexpr std::size_t keyMaterialLength = 32;

constexpr std::string_view invalidOfferReason = "invalid handshake offer";
constexpr std::string_view noVersionReason = "no compatible protocol version";
constexpr std::string_view noCodecReason = "no common video codec";
constexpr std::string_view negotiationFailedReason = "secure handshake negotiation failed";
constexpr std::string_view invalidMACReason = "invalid MAC";
constexpr std::string_view authenticationFailedDiagnostic = "authentication failed";

// Features the framed transport never offers: the QUIC-only and per-window ones.
constexpr std::array<std::string_view, 6> framedExcludedFeatures{
    ProtocolFeature::quicVideoDatagrams,  ProtocolFeature::quicAudioDatagrams,
    ProtocolFeature::quicPriorityControl, ProtocolFeature::quicDirectAdmission,
    ProtocolFeature::pulledWindows,       ProtocolFeature::pulledWindowVisibility,
};

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool hasLength(const std::optional<std::vector<std::uint8_t>>& value, std::size_t length) {
    return value && value->size() == length;
}

}  // namespace

// Without an explicit feature list, the default comes from the capabilities' app-switcher flag and
// the transient cursor flag.
HostHandshake::HostHandshake(HandshakeIdentity identity, HostCapabilities capabilities,
                             SessionHandshakePurpose purpose, CredentialResolver credentialResolver,
                             IdentitySigner identitySigner, std::vector<std::uint8_t> hostPublicKey,
                             bool supportsTransientCursorInteractions,
                             std::optional<std::vector<std::string>> supportedFeatures,
                             ChallengeGenerator generateChallenge)
    : identity_(std::move(identity)),
      purpose_(purpose),
      capabilities_(std::move(capabilities)),
      supportedFeatures_(supportedFeatures ? std::move(*supportedFeatures)
                                           : defaultFeatures(capabilities_.supportsClientAppSwitcher,
                                                             supportsTransientCursorInteractions)),
      credentialResolver_(std::move(credentialResolver)),
      identitySigner_(std::move(identitySigner)),
      hostPublicKey_(std::move(hostPublicKey)),
      generateChallenge_(std::move(generateChallenge)) {}

// Starts from every known feature, drops the six framed exclusions, then drops app switching and
// transient cursor interactions when unsupported. The result keeps the order of
// ProtocolFeature::all().
std::vector<std::string> HostHandshake::defaultFeatures(bool supportsClientAppSwitcher,
                                                        bool supportsTransientCursorInteractions) {
    std::vector<std::string> features;
    for (const auto& feature : ProtocolFeature::all()) {
        if (std::find(framedExcludedFeatures.begin(), framedExcludedFeatures.end(), feature) !=
            framedExcludedFeatures.end()) {
            continue;
        }
        if (!supportsClientAppSwitcher && feature == ProtocolFeature::clientAppSwitcher) {
            continue;
        }
        if (!supportsTransientCursorInteractions && feature == ProtocolFeature::transientCursorInteractions) {
            continue;
        }
        features.push_back(feature);
    }
    return features;
}

std::vector<ControlMessage> HostHandshake::receive(const ControlMessage& message) {
    // Wire validation runs first, so a malformed message throws before the state is consulted.
    message.validateForWire(false);
    switch (message.kind()) {
        case Kind::hello:
            return receiveHello(message.payload<Kind::hello>());
        case Kind::authenticationResponse:
            return receiveResponse(message.payload<Kind::authenticationResponse>());
        case Kind::close:
            return receiveClose(message.payload<Kind::close>());
        // Any other kind, such as a helloAck, throws without changing the state.
        default:
            throw HandshakeError(Code::unexpectedMessage);
    }
}

// Drops every secret, identity and key the handshake holds. The negotiated codec, features and
// audio choice are left as they are.
void HostHandshake::wipe() noexcept {
    activeSecret_.reset();
    pendingClientIdentifier_.reset();
    authenticatedClientIdentifier_.reset();
    authenticatedCredentialProof_.reset();
    secureContext_.reset();
    sessionEncryptionKeys_.reset();
}

// Failed keeps the readable reason for the owner; the thrown error carries its own code.
void HostHandshake::failAndThrow(std::string_view reason, const HandshakeError& error) {
    state_ = Failed{std::string(reason)};
    wipe();
    throw error;
}

// Ends the handshake without throwing. The peer receives a close carrying the termination, and the
// same termination is kept in failureTermination_.
std::vector<ControlMessage> HostHandshake::refuse(TerminationCode code, RetryDisposition disposition,
                                                  std::string_view reason, CloseIntent intent) {
    const Termination termination{code, disposition, std::nullopt, std::string(reason)};
    failureTermination_ = termination;
    state_ = Failed{std::string(reason)};
    wipe();
    return {ControlMessage::make<Kind::close>(control_message::Close{
        .identifier = handshakeCloseIdentifier, .intent = intent, .termination = termination})};
}

std::optional<platform::SecureBytes> HostHandshake::resolvePairingSecret(
    std::string_view clientIdentifier) const {
    if (!credentialResolver_) {
        return std::nullopt;
    }
    // The resolver is consulted on every call, so each result reflects the current pairings.
    auto secret = credentialResolver_(clientIdentifier);
    if (!secret || secret->size() != secretLength) {
        return std::nullopt;
    }
    return secret;
}

std::vector<ControlMessage> HostHandshake::receiveHello(const control_message::Hello& hello) {
    // A second hello, or one arriving after failure or success, throws without changing the state.
    if (!std::holds_alternative<AwaitingHello>(state_)) {
        throw HandshakeError(Code::unexpectedMessage);
    }
    try {
        hello.validate();
        ProtocolFeature::validateOffer(supportedFeatures_);
    } catch (const Error&) {
        // A malformed hello fails the handshake, and so does an invalid local feature offer; the
        // host's own offer is checked here, not in the constructor.
        failAndThrow(invalidOfferReason, HandshakeError(Code::securityNegotiationFailed));
    }

    const auto version =
        ProtocolVersionOffer::selectHighestKnown(hello.supportedVersions, identity_.supportedVersions);
    if (!version) {
        return refuse(TerminationCode::incompatibleVersion, RetryDisposition::doNotRetry, noVersionReason,
                      CloseIntent::endSession);
    }

    std::optional<platform::SecureBytes> pairingSecret;
    // An invalid identifier, an unknown client and a wrong-length secret all lead to the same
    // pairingRequired refusal, which tells the client to re-pair.
    if (ClientIdentity::isValid(hello.clientIdentifier)) {
        pairingSecret = resolvePairingSecret(hello.clientIdentifier);
    }
    if (!pairingSecret) {
        return refuse(TerminationCode::pairingRequired, RetryDisposition::rePair, pairingRequiredReason,
                      CloseIntent::returnToHostList);
    }

    std::optional<VideoCodec> codec;
    // Host preference decides: the first host codec the client can decode wins, even if the client
    // lists another codec first.
    for (const auto candidate : capabilities_.supportedCodecs) {
        if (contains(hello.supportedDecoders, rawValue(candidate))) {
            codec = candidate;
            break;
        }
    }
    if (!codec) {
        return refuse(TerminationCode::noCommonCodec, RetryDisposition::doNotRetry, noCodecReason,
                      CloseIntent::endSession);
    }

    selectedFeatures_ = ProtocolFeature::select(hello.supportedFeatures, supportedFeatures_);
    selectedAudioCodec_ = std::nullopt;
    // Audio is linear PCM Int16 only. It is selected only when the host offers some audio codec
    // and the client lists that decoder.
    if (!capabilities_.supportedAudioCodecs.empty() &&
        contains(hello.supportedAudioDecoders, rawValue(SystemAudioCodec::linearPCMInt16))) {
        selectedAudioCodec_ = SystemAudioCodec::linearPCMInt16;
    }
    clientWantsDisplayHidden_ = hello.wantsDisplayHidden;
    clientWantsHostCursorHidden_ = hello.wantsHostCursorHidden;
    clientFeatures_ = NegotiatedSessionFeatures::of(selectedFeatures_);

    // Both key materials must be exactly 32 bytes, and the host's own public key must match its
    // identifier.
    if (!hasLength(hello.clientNonce, keyMaterialLength) ||
        !hasLength(hello.clientEphemeralPublicKey, keyMaterialLength) ||
        !HostPublicIdentity::isValid(identity_.identifier, hostPublicKey_)) {
        failAndThrow(negotiationFailedReason, HandshakeError(Code::securityNegotiationFailed));
    }
    pendingClientIdentifier_ = hello.clientIdentifier;

    // An injected generator supplies the challenge when present. The host nonce always comes from
    // Challenge::generate.
    const Challenge challenge = generateChallenge_ ? generateChallenge_() : Challenge::generate();
    const std::vector<std::uint8_t> hostNonce = Challenge::generate().nonce;
    const auto ephemeral = platform::X25519::generate();

    std::vector<std::uint8_t> identitySignature;
    std::vector<std::uint8_t> hostSecretProof;
    try {
        // The transcript binds every offered and negotiated value from both sides. Its hash feeds
        // the session keys, the identity signature and the secret proof, so both sides must build
        // identical transcripts.
        const SessionHandshakeSecurity::Transcript transcript{
            .selectedVersion = version->rawValue(),
            .clientSupportedVersions = hello.supportedVersions,
            .clientSupportedFeatures = hello.supportedFeatures,
            .selectedFeatures = selectedFeatures_,
            .clientName = hello.clientName,
            .clientIdentifier = hello.clientIdentifier,
            .clientSupportedDecoders = hello.supportedDecoders,
            .clientSupportedAudioDecoders = hello.supportedAudioDecoders,
            .clientWantsDisplayHidden = hello.wantsDisplayHidden,
            .clientWantsHostCursorHidden = hello.wantsHostCursorHidden,
            .clientNonce = *hello.clientNonce,
            .clientEphemeralPublicKey = *hello.clientEphemeralPublicKey,
            .hostName = identity_.name,
            .hostIdentifier = identity_.identifier,
            .hostPublicKey = hostPublicKey_,
            .hostNonce = hostNonce,
            .hostEphemeralPublicKey = {ephemeral.publicKey.begin(), ephemeral.publicKey.end()},
            .hostDisplays = capabilities_.displays,
            .selectedCodec = *codec,
            .selectedAudioCodec = selectedAudioCodec_,
        };
        const auto transcriptHash = SessionHandshakeSecurity::transcriptHash(transcript);
        const auto sharedSecret =
            platform::X25519::sharedSecret(ephemeral.privateKey.view(), *hello.clientEphemeralPublicKey);
        auto keys = SessionHandshakeSecurity::deriveSessionKeys(sharedSecret.view(), pairingSecret->view(),
                                                                transcriptHash);
        // The secret, context and keys are stored before the signer check. If anything later
        // throws, failAndThrow wipes them.
        activeSecret_.emplace(std::move(*pairingSecret));
        secureContext_ = SecureContext{transcriptHash};
        sessionEncryptionKeys_ = std::move(keys);
        if (!identitySigner_) {
            throw HandshakeError(Code::securityNegotiationFailed);
        }
        identitySignature =
            identitySigner_(SessionHandshakeSecurity::hostIdentityProofPayload(transcriptHash));
        const auto proof =
            activeSecret_->sign(SessionHandshakeSecurity::hostSecretProofPayload(transcriptHash));
        hostSecretProof.assign(proof.begin(), proof.end());
    } catch (const HandshakeError& error) {
        // A HandshakeError keeps its code; any other exception below becomes
        // securityNegotiationFailed.
        failAndThrow(negotiationFailedReason, error);
    } catch (const std::exception&) {
        failAndThrow(negotiationFailedReason, HandshakeError(Code::securityNegotiationFailed));
    }

    // The challenge, version and codec travel in the state to the response step.
    state_ = AwaitingResponse{challenge, *version, *codec};
    std::vector<ControlMessage> replies;
    replies.push_back(ControlMessage::make<Kind::helloAck>(control_message::HelloAck{
        .chosenVersion = version->rawValue(),
        .hostName = identity_.name,
        .hostIdentifier = identity_.identifier,
        .availableDisplays = capabilities_.displays,
        .selectedCodec = *codec,
        .selectedAudioCodec = selectedAudioCodec_,
        .hostPublicKey = hostPublicKey_,
        .hostNonce = hostNonce,
        .hostEphemeralPublicKey =
            std::vector<std::uint8_t>(ephemeral.publicKey.begin(), ephemeral.publicKey.end()),
        .identitySignature = std::move(identitySignature),
        .hostSecretProof = std::move(hostSecretProof),
        .selectedFeatures = selectedFeatures_,
        .purpose = SessionHandshakePurpose::session,
    }));
    // The challenge is sent right after the helloAck in the same reply.
    replies.push_back(
        ControlMessage::make<Kind::authenticationChallenge>(control_message::AuthChallenge{challenge.nonce}));
    return replies;
}

std::vector<ControlMessage> HostHandshake::receiveResponse(const control_message::AuthResponse& response) {
    const auto* awaiting = std::get_if<AwaitingResponse>(&state_);
    // A response before a hello, after completion, or after a wipe throws unexpectedMessage.
    if (awaiting == nullptr || !secureContext_ || !activeSecret_) {
        throw HandshakeError(Code::unexpectedMessage);
    }
    const auto payload = SessionHandshakeSecurity::clientAuthenticationPayload(secureContext_->transcriptHash,
                                                                               awaiting->challenge.nonce);
    std::optional<platform::SecureBytes> resolved;
    if (pendingClientIdentifier_) {
        resolved = resolvePairingSecret(*pendingClientIdentifier_);
    }
    // The MAC must verify under both the secret held since the hello and the secret the resolver
    // gives now. A revoked or re-keyed pairing therefore fails the second check.
    const bool verifiesUnderActive = activeSecret_->verify(response.mac, payload);
    const bool verifiesUnderResolved =
        resolved.has_value() && platform::HmacSha256::verify(resolved->view(), payload, response.mac);
    if (!(verifiesUnderActive && verifiesUnderResolved)) {
        // Failure is answered with a result rather than thrown, so the client learns it must
        // re-pair.
        const Termination termination{TerminationCode::authenticationFailed, RetryDisposition::rePair,
                                      std::nullopt, std::string(authenticationFailedDiagnostic)};
        failureTermination_ = termination;
        state_ = Failed{std::string(invalidMACReason)};
        wipe();
        return {ControlMessage::make<Kind::authenticationResult>(control_message::AuthResult{
            .didSucceed = false, .termination = termination, .hostProof = std::nullopt})};
    }
    // The completion proof covers the transcript hash together with the client's MAC.
    const auto hostProof = activeSecret_->sign(
        SessionHandshakeSecurity::hostCompletionPayload(secureContext_->transcriptHash, response.mac));
    const Authenticated authenticated{awaiting->negotiatedVersion, awaiting->selectedCodec};
    authenticatedClientIdentifier_ = std::move(pendingClientIdentifier_);
    // The payload and MAC are kept so authenticatedCredentialIsCurrent can re-check them later
    // against the resolver.
    authenticatedCredentialProof_ = CredentialProof{payload, response.mac};
    // The secret and transcript context are dropped once authenticated; the session keys are kept.
    activeSecret_.reset();
    pendingClientIdentifier_.reset();
    secureContext_.reset();
    state_ = authenticated;
    return {ControlMessage::make<Kind::authenticationResult>(control_message::AuthResult{
        .didSucceed = true,
        .termination = std::nullopt,
        .hostProof = std::vector<std::uint8_t>(hostProof.begin(), hostProof.end()),
    })};
}

std::vector<ControlMessage> HostHandshake::receiveClose(const control_message::Close& close) {
    // A close is accepted in any state, ends the handshake, and is acknowledged with its own
    // identifier.
    failureTermination_ = close.termination;
    state_ = Failed::closedBy(close.termination);
    wipe();
    return {ControlMessage::make<Kind::closeAck>(control_message::CloseAck{close.identifier})};
}

// True only while authenticated and while the resolver still gives a secret under which the
// recorded MAC verifies. A removed or changed pairing makes it false.
bool HostHandshake::authenticatedCredentialIsCurrent() const {
    if (!std::holds_alternative<Authenticated>(state_) || !authenticatedClientIdentifier_ ||
        !authenticatedCredentialProof_) {
        return false;
    }
    const auto secret = resolvePairingSecret(*authenticatedClientIdentifier_);
    return secret && platform::HmacSha256::verify(secret->view(), authenticatedCredentialProof_->payload,
                                                  authenticatedCredentialProof_->authenticationCode);
}

}  // namespace olvista
