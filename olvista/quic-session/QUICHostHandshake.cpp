/*
 * Drives the host side of the session handshake from received message bytes. receive decodes each
 * message and acts according to the current state. It answers a client hello with the encoded host
 * hello and host proof, or it passes a client proof to the held authentication exchange.
 * completeAfterLocalApproval then produces the completion message. Any exception inside these
 * steps moves the handshake to failed and drops its secrets and callbacks. The credential resolver
 * is asked again at each step, so a credential removed or replaced meanwhile takes effect.
 */
#include "olvista/quic-session/QUICHostHandshake.hpp"

#include "olvista/core/SecureIdentifier.hpp"
#include "olvista/quic-session/QUICHandshakeCodec.hpp"
#include "olvista/quic-session/QUICHandshakeFieldRules.hpp"
#include "olvista/quic-session/QUICHandshakeNegotiation.hpp"
#include "olvista/quic-session/QUICSessionAuthentication.hpp"

namespace olvista {
namespace {
using Code = QUICHandshakeStateError::Code;
// Both the exporter and the resolved pairing secret must be exactly this many bytes.
constexpr std::size_t secretByteCount = 32;

// An absent credential becomes an absent view, which the exchange reports as
// credentialUnavailable.
std::optional<std::span<const std::uint8_t>> viewOf(const std::optional<platform::SecureBytes>& secret) {
    if (!secret) {
        return std::nullopt;
    }
    return secret->view();
}

// Copies a secure code into a plain vector, because the message structs hold plain bytes.
std::vector<std::uint8_t> plainCopy(const platform::SecureBytes& code) {
    return {code.view().begin(), code.view().end()};
}
}  // namespace

QUICHostHandshake::QUICHostHandshake(UUID sessionIdentifier, std::string expectedClientIdentifier,
                                     QUICHandshakePurpose expectedPurpose, QUICSessionPolicy expectedPolicy,
                                     QUICTransportBinding binding, platform::SecureBytes exporter,
                                     std::uint64_t generation, std::vector<VideoCodec> supportedVideoCodecs,
                                     std::vector<SystemAudioCodec> supportedAudioCodecs,
                                     std::vector<std::string> supportedFeatures,
                                     CredentialResolver credentialResolver, IdentitySigner identitySigner,
                                     HostNonceGenerator hostNonceGenerator)
    : generation_(generation),
      sessionIdentifier_(sessionIdentifier),
      expectedClientIdentifier_(std::move(expectedClientIdentifier)),
      expectedPurpose_(expectedPurpose),
      expectedPolicy_(expectedPolicy),
      binding_(std::move(binding)),
      supportedVideoCodecs_(std::move(supportedVideoCodecs)),
      supportedAudioCodecs_(std::move(supportedAudioCodecs)),
      supportedFeatures_(std::move(supportedFeatures)),
      credentialResolver_(std::move(credentialResolver)),
      identitySigner_(std::move(identitySigner)),
      hostNonceGenerator_(std::move(hostNonceGenerator)) {
    // Every rule here throws the same invalidConfiguration. A transportCheck handshake must carry
    // the empty policy.
    if (generation == 0 || !ClientIdentity::isValid(expectedClientIdentifier_) ||
        (expectedPurpose == QUICHandshakePurpose::transportCheck && !expectedPolicy.isEmpty()) ||
        exporter.size() != secretByteCount || supportedVideoCodecs_.empty() ||
        QUICHandshakeFieldRules::isAllZero(sessionIdentifier.bytes)) {
        throw QUICHandshakeStateError(Code::invalidConfiguration);
    }
    // The exporter is stored only after the checks pass, and it is kept until the client hello has
    // been answered.
    exporter_.emplace(std::move(exporter));
}

void QUICHostHandshake::checkGeneration(std::uint64_t generation) const {
    if (generation != generation_) {
        throw QUICHandshakeStateError(Code::staleGeneration);
    }
}

// Keeps the state and the result hellos and releases everything else. Later calls then fail their
// null checks.
void QUICHostHandshake::dropEverythingButResult() noexcept {
    exporter_.reset();
    pendingClientHello_.reset();
    pendingHostHello_.reset();
    exchange_.reset();
    credentialResolver_ = nullptr;
    identitySigner_ = nullptr;
    hostNonceGenerator_ = nullptr;
}

// A cancelled handshake stays cancelled, and any other state becomes failed. Unlike a success,
// this path also clears the result hellos.
void QUICHostHandshake::failCleanup() noexcept {
    if (state_ != State::cancelled) {
        state_ = State::failed;
    }
    authenticatedHello_.reset();
    negotiatedHello_.reset();
    dropEverythingButResult();
}

// With no resolver, as after cleanup, the credential is simply absent.
std::optional<platform::SecureBytes> QUICHostHandshake::resolveCredential(
    std::string_view clientIdentifier) const {
    if (!credentialResolver_) {
        return std::nullopt;
    }
    return credentialResolver_(clientIdentifier);
}

// The generation is checked outside the try, so a stale call throws staleGeneration without
// failing the current handshake.
std::vector<std::vector<std::uint8_t>> QUICHostHandshake::receive(std::span<const std::uint8_t> bytes,
                                                                  std::uint64_t generation) {
    checkGeneration(generation);
    try {
        return process(bytes);
    } catch (...) {
        failCleanup();
        throw;
    }
}

std::vector<std::vector<std::uint8_t>> QUICHostHandshake::process(std::span<const std::uint8_t> bytes) {
    const QUICHandshakeMessage message = QUICHandshakeCodec::decode(bytes);
    // A message of a known kind that arrives in the wrong state falls through to
    // unexpectedMessage, as does a message of any other kind.
    if (const auto* hello = message.get<QUICClientHello>(); hello && state_ == State::awaitingClientHello) {
        return answerClientHello(*hello, bytes);
    }
    if (const auto* proof = message.get<QUICHandshakeMessage::ClientProof>();
        proof && state_ == State::awaitingClientProof) {
        if (!exchange_ || !pendingClientHello_ || !credentialResolver_) {
            throw QUICHandshakeStateError(Code::unexpectedMessage);
        }
        // The credential is resolved again instead of reusing the one from the hello step, so one
        // removed since then fails here.
        const auto secret = resolveCredential(pendingClientHello_->clientIdentifier());
        exchange_->receiveClientProof(proof->code, viewOf(secret), generation_);
        // The client's hello counts as authenticated from this point, while the host hello stays
        // pending until completion.
        authenticatedHello_ = pendingClientHello_;
        state_ = State::awaitingLocalApproval;
        // No reply is sent for a client proof, because the next message waits for local approval.
        return {};
    }
    throw QUICHandshakeStateError(Code::unexpectedMessage);
}

std::vector<std::vector<std::uint8_t>> QUICHostHandshake::answerClientHello(
    const QUICClientHello& hello, std::span<const std::uint8_t> bytes) {
    // The checks run in the order session, client, purpose, policy, and the first mismatch names
    // its field.
    if (hello.sessionIdentifier() != sessionIdentifier_) {
        throw QUICHandshakeStateError(Code::sessionMismatch);
    }
    if (hello.clientIdentifier() != expectedClientIdentifier_) {
        throw QUICHandshakeStateError(Code::clientMismatch);
    }
    if (hello.purpose() != expectedPurpose_) {
        throw QUICHandshakeStateError(Code::purposeMismatch);
    }
    if (hello.policy() != expectedPolicy_) {
        throw QUICHandshakeStateError(Code::policyMismatch);
    }
    // The credential must exist and be 32 bytes before a nonce is generated or anything is signed.
    std::optional<platform::SecureBytes> secret = resolveCredential(hello.clientIdentifier());
    if (!secret || secret->size() != secretByteCount) {
        throw QUICHandshakeStateError(Code::credentialUnavailable);
    }
    if (!exporter_ || !identitySigner_ || !hostNonceGenerator_) {
        throw QUICHandshakeStateError(Code::unexpectedMessage);
    }
    const std::vector<std::uint8_t> hostNonce = hostNonceGenerator_();
    // The encoded host hello is run back through the same negotiation check the client performs.
    // The transcript is thereby built from the exact bytes the client will receive.
    QUICHostHello hostHello = QUICHandshakeNegotiation::selectHostHello(
        hello, binding_, hostNonce, supportedVideoCodecs_, supportedAudioCodecs_, supportedFeatures_);
    std::vector<std::uint8_t> hostHelloBytes = QUICHandshakeCodec::encode(QUICHandshakeMessage{hostHello});
    const QUICHandshakeNegotiation negotiation(bytes, hostHelloBytes, binding_, supportedVideoCodecs_,
                                               supportedAudioCodecs_, supportedFeatures_, exporter_->view());
    // The signer signs the payload derived from that transcript. makeHostProof then verifies the
    // signature before it computes the host code.
    const std::vector<std::uint8_t> signature =
        identitySigner_(QUICSessionAuthentication::hostIdentityPayload(negotiation.transcript()));
    // The resolved secret moves into the exchange, which drops it once the host code is made.
    QUICHostAuthenticationExchange exchange = negotiation.makeHostExchange(std::move(*secret), generation_);
    const platform::SecureBytes secretCode = exchange.makeHostProof(signature, generation_);
    std::vector<std::uint8_t> proofBytes = QUICHandshakeCodec::encode(
        QUICHandshakeMessage{QUICHandshakeMessage::HostProof{signature, plainCopy(secretCode)}});

    // The state changes only after both messages are encoded. The exporter, the signer and the
    // nonce generator serve only this step and are released.
    exchange_.emplace(std::move(exchange));
    pendingClientHello_ = hello;
    pendingHostHello_ = std::move(hostHello);
    exporter_.reset();
    identitySigner_ = nullptr;
    hostNonceGenerator_ = nullptr;
    state_ = State::awaitingClientProof;
    // The host hello goes first, then the host proof, following the order of the message tags.
    std::vector<std::vector<std::uint8_t>> messages;
    messages.push_back(std::move(hostHelloBytes));
    messages.push_back(std::move(proofBytes));
    return messages;
}

std::vector<std::uint8_t> QUICHostHandshake::completeAfterLocalApproval(std::uint64_t generation) {
    checkGeneration(generation);
    try {
        // Requires the approval state and everything the client proof step left in place.
        if (state_ != State::awaitingLocalApproval || !exchange_ || !pendingClientHello_ ||
            !pendingHostHello_ || !credentialResolver_) {
            throw QUICHandshakeStateError(Code::unexpectedMessage);
        }
        // The credential is resolved once more, and the exchange rechecks the stored client code
        // against it.
        const auto secret = resolveCredential(pendingClientHello_->clientIdentifier());
        const platform::SecureBytes completion =
            exchange_->completeAfterLocalApproval(viewOf(secret), generation_);
        auto bytes = QUICHandshakeCodec::encode(
            QUICHandshakeMessage{QUICHandshakeMessage::HostCompletion{plainCopy(completion)}});
        // The pending host hello becomes the negotiated result. dropEverythingButResult keeps it
        // and the authenticated hello and releases the rest.
        negotiatedHello_ = std::move(pendingHostHello_);
        state_ = State::verified;
        dropEverythingButResult();
        return bytes;
    } catch (...) {
        failCleanup();
        throw;
    }
}

void QUICHostHandshake::cancel(std::uint64_t generation) {
    checkGeneration(generation);
    // The state is set to cancelled before failCleanup runs, and failCleanup keeps that state
    // instead of marking the handshake failed.
    state_ = State::cancelled;
    failCleanup();
}

}  // namespace olvista
