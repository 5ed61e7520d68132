/*
 * Runs the client side of the handshake as a state machine over encoded messages. start encodes
 * the hello; receive decodes each message and process dispatches on the current state and the
 * message type. A host hello is checked by QUICHandshakeNegotiation against the trusted binding
 * and the local codec and feature lists, and that check yields the proof exchange that handles the
 * host proof and completion. Any exception inside start or receive runs failCleanup before it is
 * rethrown, while a stale generation throws before that and changes nothing.
 */
#include "olvista/quic-session/QUICClientHandshake.hpp"

#include "olvista/quic-session/QUICHandshakeCodec.hpp"
#include "olvista/quic-session/QUICHandshakeNegotiation.hpp"
#include "olvista/quic-session/QUICSessionAuthentication.hpp"

namespace olvista {
namespace {
using Code = QUICHandshakeStateError::Code;
// The single required length for both the pairing secret and the exporter.
constexpr std::size_t secretByteCount = 32;
}  // namespace

QUICClientHandshake::QUICClientHandshake(QUICClientHello hello, QUICTransportBinding trustedBinding,
                                         platform::SecureBytes pairingSecret, platform::SecureBytes exporter,
                                         std::uint64_t generation,
                                         std::vector<VideoCodec> locallySupportedVideoCodecs,
                                         std::vector<SystemAudioCodec> locallySupportedAudioCodecs,
                                         std::vector<std::string> locallySupportedFeatures)
    : generation_(generation),
      hello_(std::move(hello)),
      trustedBinding_(std::move(trustedBinding)),
      locallySupportedVideoCodecs_(std::move(locallySupportedVideoCodecs)),
      locallySupportedAudioCodecs_(std::move(locallySupportedAudioCodecs)),
      locallySupportedFeatures_(std::move(locallySupportedFeatures)) {
    // All configuration faults share one code, and the secrets are moved into their optionals only
    // after every check passes.
    if (generation == 0 || pairingSecret.size() != secretByteCount || exporter.size() != secretByteCount ||
        locallySupportedVideoCodecs_.empty() ||
        hello_.expectedHostIdentifier() != trustedBinding_.hostIdentifier()) {
        throw QUICHandshakeStateError(Code::invalidConfiguration);
    }
    pairingSecret_.emplace(std::move(pairingSecret));
    exporter_.emplace(std::move(exporter));
}

void QUICClientHandshake::checkGeneration(std::uint64_t generation) const {
    if (generation != generation_) {
        throw QUICHandshakeStateError(Code::staleGeneration);
    }
}

// A cancelled state stays cancelled. A negotiated hello is dropped too, so a message arriving
// after verified ends in failed with no hello.
void QUICClientHandshake::failCleanup() noexcept {
    if (state_ != State::cancelled) {
        state_ = State::failed;
    }
    negotiatedHello_.reset();
    pairingSecret_.reset();
    exporter_.reset();
    clientHelloBytes_.reset();
    pendingHostHello_.reset();
    exchange_.reset();
}

std::vector<std::uint8_t> QUICClientHandshake::start(std::uint64_t generation) {
    checkGeneration(generation);
    try {
        if (state_ != State::initial) {
            throw QUICHandshakeStateError(Code::unexpectedMessage);
        }
        auto bytes = QUICHandshakeCodec::encode(QUICHandshakeMessage{hello_});
        // The exact bytes sent are kept because the negotiation takes them alongside the host
        // hello's bytes.
        clientHelloBytes_ = bytes;
        state_ = State::awaitingHostHello;
        return bytes;
    } catch (...) {
        // A second start throws unexpectedMessage and then marks the handshake failed, which also
        // ends the attempt begun by the first call.
        failCleanup();
        throw;
    }
}

std::optional<std::vector<std::uint8_t>> QUICClientHandshake::receive(std::span<const std::uint8_t> bytes,
                                                                      std::uint64_t generation) {
    checkGeneration(generation);
    try {
        return process(bytes);
    } catch (...) {
        failCleanup();
        throw;
    }
}

// A message matches a branch only when its type and the current state agree; anything else falls
// through to unexpectedMessage. Decode errors propagate to receive, which cleans up.
std::optional<std::vector<std::uint8_t>> QUICClientHandshake::process(std::span<const std::uint8_t> bytes) {
    const QUICHandshakeMessage message = QUICHandshakeCodec::decode(bytes);
    if (state_ == State::awaitingHostHello && message.get<QUICHostHello>()) {
        if (!clientHelloBytes_ || !pairingSecret_ || !exporter_) {
            throw QUICHandshakeStateError(Code::unexpectedMessage);
        }
        // Takes the raw host hello bytes and a view of the exporter; if the negotiation throws,
        // receive's cleanup drops every secret.
        const QUICHandshakeNegotiation negotiation(*clientHelloBytes_, bytes, trustedBinding_,
                                                   locallySupportedVideoCodecs_, locallySupportedAudioCodecs_,
                                                   locallySupportedFeatures_, exporter_->view());
        // The pairing secret moves into the exchange, and the reset below empties the moved-from
        // optional.
        exchange_.emplace(negotiation.makeClientExchange(std::move(*pairingSecret_), generation_));
        // Held as pending, and exposed through negotiatedHello only once the host's completion is
        // verified.
        pendingHostHello_.emplace(negotiation.hostHello());
        clientHelloBytes_.reset();
        pairingSecret_.reset();
        exporter_.reset();
        state_ = State::awaitingHostProof;
        return std::nullopt;
    }
    if (const auto* proof = message.get<QUICHandshakeMessage::HostProof>();
        proof && state_ == State::awaitingHostProof) {
        if (!exchange_) {
            throw QUICHandshakeStateError(Code::unexpectedMessage);
        }
        // Rejections from the exchange, such as a stale generation or a bad proof, propagate
        // through receive and trigger failCleanup.
        const platform::SecureBytes code =
            exchange_->receiveHostProof(proof->identitySignature, proof->secretCode, generation_);
        auto answer = QUICHandshakeCodec::encode(QUICHandshakeMessage{
            QUICHandshakeMessage::ClientProof{{code.view().begin(), code.view().end()}}});
        state_ = State::awaitingHostCompletion;
        return answer;
    }
    if (const auto* completion = message.get<QUICHandshakeMessage::HostCompletion>();
        completion && state_ == State::awaitingHostCompletion) {
        if (!exchange_ || !pendingHostHello_) {
            throw QUICHandshakeStateError(Code::unexpectedMessage);
        }
        exchange_->receiveHostCompletion(completion->code, generation_);
        // A moved-from optional stays engaged, so pendingHostHello_ is still reset explicitly
        // below.
        negotiatedHello_ = std::move(pendingHostHello_);
        state_ = State::verified;
        pairingSecret_.reset();
        exporter_.reset();
        clientHelloBytes_.reset();
        pendingHostHello_.reset();
        exchange_.reset();
        return std::nullopt;
    }
    throw QUICHandshakeStateError(Code::unexpectedMessage);
}

void QUICClientHandshake::cancel(std::uint64_t generation) {
    checkGeneration(generation);
    // Set before failCleanup so that it keeps the cancelled state rather than turning it into
    // failed.
    state_ = State::cancelled;
    failCleanup();
}

}  // namespace olvista
