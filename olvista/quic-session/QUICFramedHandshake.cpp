/*
 * Carries a client or host handshake as handshake records on one interactive stream. The
 * constructor checks the wrapped peer and builds the registry, decoder and encoder. `start`, then
 * `receive` or `receiveForInteractiveSession` for each incoming chunk, drive the peer through
 * `handToPeer`, and every outgoing message passes through `frame`, which enforces the send
 * budgets. A host that reaches local approval goes on through `completeAfterLocalApproval` and
 * `hostCompletionDidSend`. When the stream continues, `takeInteractiveSessionAfterAdmission` moves
 * the decoder, the registry and any leftover bytes into a `QUICInteractiveSession`; otherwise
 * verification ends the plain stream, and failures in the stepping methods run `cancel` before
 * rethrowing.
 */
#include "olvista/quic-session/QUICFramedHandshake.hpp"

#include <type_traits>
#include <utility>

#include "olvista/quic-session/QUICControlCodec.hpp"
#include "olvista/quic-session/QUICHandshakeCodec.hpp"
#include "olvista/quic-session/QUICHandshakeStateError.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"

namespace olvista {

namespace {

using StateCode = QUICHandshakeStateError::Code;
using StreamCode = QUICReliableStreamError::Code;
namespace Limits = QUICReliableStreamLimits;

[[noreturn]] void failState(StateCode code) {
    throw QUICHandshakeStateError(code);
}

[[noreturn]] void failStream(StreamCode code) {
    throw QUICReliableStreamError(code);
}

// Both directions of the interactive stream open with this header.
QUICStreamHeader interactiveHeader(const UUID& sessionIdentifier) {
    // The opener is client for both directions, so the host's encoder writes the same header the
    // client's does; only the encoder's side argument differs.
    return QUICStreamHeader(QUICStreamKind::interactive, QUICStreamOpener::client, sessionIdentifier, 0,
                            QUICReliableStreamCodec::zeroIdentifier);
}

// Checks what must hold before anything is built, in order, and makes the handshake registry.
QUICReliableChannelRegistry checkedRegistry(std::uint64_t peerGeneration, bool peerIsFresh,
                                            const UUID& sessionIdentifier, std::uint64_t generation) {
    // Checked first: a peer of another generation reports `staleGeneration` even when it is also
    // not fresh or the generation is zero.
    if (peerGeneration != generation) {
        failState(StateCode::staleGeneration);
    }
    // Generation zero is refused, and so is a peer that has already left its first state.
    if (generation == 0 || !peerIsFresh) {
        failState(StateCode::invalidConfiguration);
    }
    // Built and discarded so that anything its construction throws surfaces before the registry
    // exists.
    interactiveHeader(sessionIdentifier);
    return QUICReliableChannelRegistry(sessionIdentifier, generation,
                                       QUICFramedHandshake::maximumHandshakeRegistryByteCount);
}

}  // namespace

QUICFramedHandshake::QUICFramedHandshake(QUICClientHandshake clientHandshake, const UUID& sessionIdentifier,
                                         std::uint64_t generation)
    : QUICFramedHandshake(Peer(std::in_place_type<QUICClientHandshake>, std::move(clientHandshake)),
                          QUICStreamOpener::client, sessionIdentifier, generation) {}

QUICFramedHandshake::QUICFramedHandshake(QUICHostHandshake hostHandshake, const UUID& sessionIdentifier,
                                         std::uint64_t generation)
    : QUICFramedHandshake(Peer(std::in_place_type<QUICHostHandshake>, std::move(hostHandshake)),
                          QUICStreamOpener::host, sessionIdentifier, generation) {}

// `peer_` is declared before `registry_`, so it is already initialised when `checkedRegistry`
// reads it; the moved-from `peer` argument must not be used there.
QUICFramedHandshake::QUICFramedHandshake(Peer peer, QUICStreamOpener side, const UUID& sessionIdentifier,
                                         std::uint64_t generation)
    : sessionIdentifier_(sessionIdentifier),
      generation_(generation),
      peer_(std::move(peer)),
      registry_(checkedRegistry(peerGeneration(peer_), peerIsFresh(peer_), sessionIdentifier, generation)) {
    // The decoder reads what the other side sends, so it is given the opposite opener to the one
    // the encoder writes as.
    const QUICStreamOpener other =
        side == QUICStreamOpener::client ? QUICStreamOpener::host : QUICStreamOpener::client;
    decoder_.emplace(QUICStreamOpener::client, other, generation, registry_);
    encoder_.emplace(interactiveHeader(sessionIdentifier), side);
}

// Yields 0 for an empty peer.
std::uint64_t QUICFramedHandshake::peerGeneration(const Peer& peer) noexcept {
    if (const auto* client = std::get_if<QUICClientHandshake>(&peer)) {
        return client->generation();
    }
    if (const auto* host = std::get_if<QUICHostHandshake>(&peer)) {
        return host->generation();
    }
    return 0;
}

// Fresh means the client is still `initial` or the host is still `awaitingClientHello`.
bool QUICFramedHandshake::peerIsFresh(const Peer& peer) noexcept {
    if (const auto* client = std::get_if<QUICClientHandshake>(&peer)) {
        return client->state() == QUICClientHandshake::State::initial;
    }
    if (const auto* host = std::get_if<QUICHostHandshake>(&peer)) {
        return host->state() == QUICHostHandshake::State::awaitingClientHello;
    }
    return false;
}

std::vector<std::uint8_t> QUICFramedHandshake::frame(std::span<const std::uint8_t> message) {
    // The byte test subtracts from the limit instead of adding to the running total, so it cannot
    // overflow; with 10 budget bytes left, an 11-byte message fails and a 10-byte one passes.
    if (sentRecordCount_ >= Limits::maximumHandshakeRecordCount ||
        static_cast<std::int64_t>(message.size()) >
            Limits::maximumHandshakeByteCount - sentPayloadByteCount_) {
        failStream(StreamCode::handshakeBudgetExceeded);
    }
    std::vector<std::uint8_t> bytes;
    // Reserves room for a stream header even when none is prepended.
    bytes.reserve(QUICReliableStreamCodec::streamHeaderByteCount +
                  QUICReliableStreamCodec::recordHeaderByteCount + message.size());
    // The stream header goes only in front of the first record.
    if (!hasSentStreamHeader_) {
        const auto header = QUICReliableStreamCodec::encode(encoder_->streamHeader());
        bytes.insert(bytes.end(), header.begin(), header.end());
    }
    const std::vector<std::uint8_t> record = encoder_->encode(QUICReliableRecordKind::handshake, message);
    bytes.insert(bytes.end(), record.begin(), record.end());
    // State changes only after the record was encoded, so a throwing `encode` leaves the header
    // flag and both counters as they were.
    hasSentStreamHeader_ = true;
    ++sentRecordCount_;
    sentPayloadByteCount_ += static_cast<std::int64_t>(message.size());
    return bytes;
}

std::vector<std::vector<std::uint8_t>> QUICFramedHandshake::start() {
    try {
        // `start` runs once only.
        if (hasStarted_ || !hasPeer()) {
            failState(StateCode::unexpectedMessage);
        }
        hasStarted_ = true;
        if (isHost()) {
            // The host speaks only after the client hello.
            return {};
        }
        auto& client = std::get<QUICClientHandshake>(peer_);
        // The client decodes its own hello to confirm that it is a client hello for this session
        // before sending it.
        const std::vector<std::uint8_t> hello = client.start(generation_);
        const QUICHandshakeMessage decoded = QUICHandshakeCodec::decode(hello);
        const auto* clientHello = decoded.get<QUICClientHello>();
        if (clientHello == nullptr || clientHello->sessionIdentifier() != sessionIdentifier_) {
            failState(StateCode::sessionMismatch);
        }
        // A single byte string; for the first record it already carries the stream header.
        return {frame(hello)};
    } catch (...) {
        cancel();
        throw;
    }
}

std::vector<std::vector<std::uint8_t>> QUICFramedHandshake::receive(std::span<const std::uint8_t> chunk) {
    return receiveChunk(chunk, false);
}

std::vector<std::vector<std::uint8_t>> QUICFramedHandshake::receiveForInteractiveSession(
    std::span<const std::uint8_t> chunk) {
    return receiveChunk(chunk, true);
}

void QUICFramedHandshake::handToPeer(std::span<const std::uint8_t> payload,
                                     std::vector<std::vector<std::uint8_t>>& output) {
    // The host may answer with several messages, framed and queued in order; its authenticated
    // hello and approval wait are copied out on every call.
    if (auto* host = std::get_if<QUICHostHandshake>(&peer_)) {
        const auto answers = host->receive(payload, generation_);
        authenticatedClientHello_ = host->authenticatedHello();
        awaitingLocalApproval_ = host->state() == QUICHostHandshake::State::awaitingLocalApproval;
        for (const auto& answer : answers) {
            output.push_back(frame(answer));
        }
        return;
    }
    if (auto* client = std::get_if<QUICClientHandshake>(&peer_)) {
        // The client answers with at most one message; `isVerified_` and the negotiated hello are
        // refreshed from it each time.
        const auto answer = client->receive(payload, generation_);
        isVerified_ = client->state() == QUICClientHandshake::State::verified;
        negotiatedHello_ = client->negotiatedHello();
        if (answer) {
            output.push_back(frame(*answer));
        }
        return;
    }
    // Reached only with an empty peer.
    failState(StateCode::unexpectedMessage);
}

void QUICFramedHandshake::endPlainStream() {
    // Ends the plain stream by cancelling the decoder against the registry; the decoder object
    // itself stays in place.
    decoder_->cancel(generation_, registry_);
}

std::vector<std::vector<std::uint8_t>> QUICFramedHandshake::receiveChunk(std::span<const std::uint8_t> chunk,
                                                                         bool interactive) {
    std::vector<std::vector<std::uint8_t>> output;
    try {
        // Input is refused before `start`, after verification, while host approval is pending and
        // after hand-over.
        if (!hasStarted_ || !hasPeer() || isVerified_ || awaitingLocalApproval_ || !decoder_) {
            failState(StateCode::unexpectedMessage);
        }
        // Once a chunk has been taken for the interactive session, the stream cannot fall back to
        // plain receiving.
        if (continuesIntoInteractiveSession_ && !interactive) {
            failState(StateCode::unexpectedMessage);
        }
        continuesIntoInteractiveSession_ = interactive;
        const auto size = static_cast<std::int64_t>(chunk.size());
        // Interactive chunks are capped per chunk, plain chunks by what remains of the total. With
        // 576 bytes left, a 600-byte plain chunk fails here, while an interactive chunk of that
        // size passes and is still checked per record against the total below.
        const std::int64_t limit =
            interactive ? maximumInteractiveReceiveByteCount : maximumReceivedByteCount - receivedByteCount_;
        if (size > limit) {
            failStream(StreamCode::handshakeBudgetExceeded);
        }
        std::int64_t offset = 0;
        while (offset < size) {
            auto result = decoder_->accept(chunk, offset, generation_, registry_);
            // Every consumed byte counts against the handshake's total receive budget, whichever
            // limit applied to the chunk.
            if (maximumReceivedByteCount - receivedByteCount_ < result.consumedByteCount) {
                failStream(StreamCode::handshakeBudgetExceeded);
            }
            offset += result.consumedByteCount;
            receivedByteCount_ += result.consumedByteCount;
            // A partial record, or one without a reservation, just advances the offset.
            if (!result.record || !result.reservationIdentifier) {
                continue;
            }
            // The delivery reservation is released before the kind is checked.
            registry_.releaseDelivery(*result.reservationIdentifier, generation_);
            // Before verification only handshake records are accepted.
            if (result.record->header().kind() != QUICReliableRecordKind::handshake) {
                failStream(StreamCode::authenticationRequired);
            }
            handToPeer(result.record->payload(), output);
            // Reading continues until the peer is verified or waits for local approval.
            if (!isVerified_ && !awaitingLocalApproval_) {
                continue;
            }
            if (offset < size) {
                // Only the client may see the peer's first control records behind the completion;
                // they belong to the interactive session, in order.
                if (!(isVerified_ && interactive && isClient())) {
                    failState(StateCode::unexpectedMessage);
                }
                // The rest of the chunk is kept, in order, for the interactive session.
                pendingInteractiveBytes_.assign(chunk.begin() + offset, chunk.end());
            }
            // A plain stream ends at verification; an interactive one keeps its decoder for
            // hand-over.
            if (isVerified_ && !interactive) {
                endPlainStream();
            }
            // Processing stops here; any bytes still left were either stashed or rejected above.
            break;
        }
    } catch (...) {
        cancel();
        throw;
    }
    return output;
}

std::vector<std::uint8_t> QUICFramedHandshake::completeAfterLocalApproval() {
    try {
        // Only a started host that is waiting for local approval may complete.
        if (!hasStarted_ || !awaitingLocalApproval_ || !isHost()) {
            failState(StateCode::unexpectedMessage);
        }
        auto& host = std::get<QUICHostHandshake>(peer_);
        const std::vector<std::uint8_t> completion = host.completeAfterLocalApproval(generation_);
        // Framed before the state flags change.
        std::vector<std::uint8_t> bytes = frame(completion);
        awaitingLocalApproval_ = false;
        isVerified_ = true;
        negotiatedHello_ = host.negotiatedHello();
        // For an interactive stream the decoder stays live for
        // `takeInteractiveSessionAfterAdmission`.
        if (!continuesIntoInteractiveSession_) {
            endPlainStream();
        }
        return bytes;
    } catch (...) {
        cancel();
        throw;
    }
}

void QUICFramedHandshake::hostCompletionDidSend(std::uint64_t generation) {
    // A generation mismatch throws without cancelling.
    if (generation != generation_) {
        failState(StateCode::staleGeneration);
    }
    // Any other misuse, including a second report, cancels first.
    if (!continuesIntoInteractiveSession_ || !isVerified_ || !isHost() || hasSentHostCompletion_) {
        cancel();
        failState(StateCode::unexpectedMessage);
    }
    hasSentHostCompletion_ = true;
}

QUICInteractiveSession QUICFramedHandshake::takeInteractiveSessionAfterAdmission(std::uint64_t generation) {
    // As in `hostCompletionDidSend`, a generation mismatch throws without cancelling.
    if (generation != generation_) {
        failState(StateCode::staleGeneration);
    }
    try {
        // A host may hand over only after reporting that its completion record was sent.
        if (!continuesIntoInteractiveSession_ || !isVerified_ || !hasPeer() || !hasSentStreamHeader_ ||
            !negotiatedHello_ || !decoder_ || (isHost() && !hasSentHostCompletion_)) {
            failState(StateCode::unexpectedMessage);
        }
        // The registry, negotiated hello and encoder header must all agree with this session, and
        // the stashed bytes must fit the session's pending limit.
        if (generation_ == 0 || generation_ != registry_.generation() ||
            registry_.sessionIdentifier() != sessionIdentifier_ ||
            negotiatedHello_->sessionIdentifier() != sessionIdentifier_ ||
            encoder_->streamHeader().sessionIdentifier() != sessionIdentifier_ ||
            encoder_->streamHeader().kind() != QUICStreamKind::interactive ||
            static_cast<std::int64_t>(pendingInteractiveBytes_.size()) >
                QUICInteractiveSession::maximumPendingByteCount) {
            failState(StateCode::invalidConfiguration);
        }
        // Built once here so that a selection the codec refuses fails before the stream moves.
        QUICControlCodec{*negotiatedHello_};
    } catch (...) {
        cancel();
        throw;
    }
    // Built outside the `try`, so a throw from this constructor does not run `cancel`.
    QUICInteractiveSession session(sessionIdentifier_, generation_, *negotiatedHello_, *encoder_,
                                   std::move(*decoder_), std::move(registry_),
                                   std::exchange(pendingInteractiveBytes_, {}));
    // Leaves an empty value; `hasStarted_` stays set and the peer is gone, so `start` and both
    // receive methods refuse from now on.
    decoder_.reset();
    peer_ = std::monostate{};
    awaitingLocalApproval_ = false;
    isVerified_ = false;
    authenticatedClientHello_.reset();
    negotiatedHello_.reset();
    return session;
}

// Each step is guarded, so it can run repeatedly and after hand-over. The peer is cancelled only
// if it belongs to this generation, and its errors are swallowed.
void QUICFramedHandshake::cancel() noexcept {
    std::visit(
        [this](auto& peer) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(peer)>, std::monostate>) {
                if (peer.generation() == generation_) {
                    try {
                        peer.cancel(generation_);
                    } catch (...) {
                        // Cancelling only drops secrets; nothing to report.
                    }
                }
            }
        },
        peer_);
    peer_ = std::monostate{};
    // Skipped after hand-over, when the decoder is gone, and when the registry belongs to another
    // generation.
    if (decoder_ && registry_.generation() == generation_) {
        try {
            decoder_->cancel(generation_, registry_);
        } catch (...) {
            // Of another generation: it owns nothing here.
        }
    }
    awaitingLocalApproval_ = false;
    isVerified_ = false;
    authenticatedClientHello_.reset();
    negotiatedHello_.reset();
    // The counters and the started and header flags are not reset.
    pendingInteractiveBytes_ = {};
    hasSentHostCompletion_ = false;
}

}  // namespace olvista
