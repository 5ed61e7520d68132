/*
 * Runs the interactive stream once the handshake is done: outgoing control messages go through the
 * control codec and then the record encoder, and incoming bytes go through the stream decoder,
 * which accounts them in the channel registry. The constructor checks that all parts name one
 * session and generation, then authorises the registry and encoder and builds the codec. Bytes
 * left over from the handshake must be drained with `receivePending` before `receive` accepts new
 * bytes, and `finish` refuses while any remain. Receiving failures call `cancel`, which frees the
 * decoder's and registry's state and marks the session closed.
 */
#include "olvista/quic-session/QUICInteractiveSession.hpp"

#include <algorithm>
#include <utility>

#include "olvista/quic-session/QUICControlError.hpp"
#include "olvista/quic-session/QUICHandshakeStateError.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"

namespace olvista {

namespace {

using Code = QUICReliableStreamError::Code;
namespace Limits = QUICReliableStreamLimits;

// Marked noreturn so callers need no value or return after it.
[[noreturn]] void fail(Code code) {
    throw QUICReliableStreamError(code);
}

// Incoming records were written by the other side, so decoding uses the peer of `sender_`.
QUICStreamOpener peerOf(QUICStreamOpener side) noexcept {
    return side == QUICStreamOpener::client ? QUICStreamOpener::host : QUICStreamOpener::client;
}

// Only the `ControlMessage` alternative counts, and only with kind ping or pong; any other
// alternative is false.
bool isPingOrPong(const QUICControlMessage& message) noexcept {
    const auto* control = std::get_if<ControlMessage>(&message.value);
    return control != nullptr &&
           (control->kind() == ControlMessage::Kind::ping || control->kind() == ControlMessage::Kind::pong);
}

}  // namespace

// `sender_` is declared before `encoder_`, so it is read from `encoder` before `encoder` is moved
// from; reordering those members would read a moved-from encoder.
QUICInteractiveSession::QUICInteractiveSession(const UUID& sessionIdentifier, std::uint64_t generation,
                                               QUICHostHello negotiatedHello,
                                               QUICReliableRecordEncoder encoder,
                                               QUICReliableStreamDecoder decoder,
                                               QUICReliableChannelRegistry registry,
                                               std::vector<std::uint8_t> pendingBytes)
    : sessionIdentifier_(sessionIdentifier),
      generation_(generation),
      negotiatedHello_(std::move(negotiatedHello)),
      sender_(encoder.sender()),
      encoder_(std::move(encoder)),
      decoder_(std::move(decoder)),
      registry_(std::move(registry)),
      pendingBytes_(std::move(pendingBytes)) {
    // The pending size is compared as a signed count: 65,536 pending bytes pass and 65,537 throw.
    if (generation == 0 || generation != registry_.generation() ||
        registry_.sessionIdentifier() != sessionIdentifier ||
        negotiatedHello_.sessionIdentifier() != sessionIdentifier ||
        encoder_.streamHeader().sessionIdentifier() != sessionIdentifier ||
        encoder_.streamHeader().kind() != QUICStreamKind::interactive ||
        static_cast<std::int64_t>(pendingBytes_.size()) > maximumPendingByteCount) {
        throw QUICHandshakeStateError(QUICHandshakeStateError::Code::invalidConfiguration);
    }
    // Authorisation happens only after every check passed, so a refused configuration authorises
    // nothing.
    registry_.authorizeAfterAuthentication(generation, Limits::maximumInteractiveBufferedByteCount);
    encoder_.authorizeAfterAuthentication();
    // `codec_` is an optional so the codec can be built last, from the hello already stored in
    // `negotiatedHello_`.
    codec_.emplace(negotiatedHello_);
}

bool QUICInteractiveSession::isTransportCheck() const noexcept {
    return negotiatedHello_.purpose() == QUICHandshakePurpose::transportCheck;
}

// The generation is checked before closure, so a stale call on a closed session reports
// `staleGeneration`.
void QUICInteractiveSession::checkCall(std::uint64_t generation) const {
    if (generation != generation_) {
        fail(Code::staleGeneration);
    }
    if (isClosed_) {
        fail(Code::sessionClosed);
    }
}

std::vector<std::uint8_t> QUICInteractiveSession::encode(const QUICControlMessage& message,
                                                         std::uint64_t generation) {
    checkCall(generation);
    // Refused before encoding, so a refused message leaves the record encoder unchanged.
    if (isTransportCheck() && !isPingOrPong(message)) {
        fail(Code::operationNotAuthorized);
    }
    const std::vector<std::uint8_t> body = codec_->encode(message, sender_);
    return encoder_.encode(QUICReliableRecordKind::control, body);
}

std::vector<std::uint8_t> QUICInteractiveSession::encodePreview(const QUICControlMessage& message,
                                                                std::uint64_t generation) const {
    checkCall(generation);
    if (isTransportCheck() && !isPingOrPong(message)) {
        fail(Code::operationNotAuthorized);
    }
    const std::vector<std::uint8_t> body = codec_->encode(message, sender_);
    // The copy is encoded and discarded, leaving `encoder_` as it was so a later `encode` still
    // produces this record.
    QUICReliableRecordEncoder encoder = encoder_;
    return encoder.encode(QUICReliableRecordKind::control, body);
}

QUICInteractiveReceiveResult QUICInteractiveSession::receiveRecord(std::span<const std::uint8_t> bytes,
                                                                   std::int64_t offset) {
    // Checked before the decoder sees anything: 65,537 bytes throw `sessionBudgetExceeded`
    // whatever the offset.
    if (static_cast<std::int64_t>(bytes.size()) > maximumReceiveByteCount) {
        fail(Code::sessionBudgetExceeded);
    }
    auto result = decoder_.accept(bytes, offset, generation_, registry_);
    // An incomplete record reports how much was consumed and no message; the caller passes more
    // bytes later.
    if (!result.record || !result.reservationIdentifier) {
        return {result.consumedByteCount, std::nullopt};
    }
    // Released before decoding: a decoded control message holds no budget.
    registry_.releaseDelivery(*result.reservationIdentifier, generation_);
    // The reservation is already released here, so a wrong-channel record leaves no budget held
    // when it throws.
    if (result.record->header().kind() != QUICReliableRecordKind::control) {
        fail(Code::wrongChannel);
    }
    QUICControlMessage message = codec_->decode(result.record->payload(), peerOf(sender_));
    // Checked after decoding, because the kind is known only from the decoded message.
    if (isTransportCheck() && !isPingOrPong(message)) {
        fail(Code::operationNotAuthorized);
    }
    return {result.consumedByteCount, std::move(message)};
}

QUICInteractiveReceiveResult QUICInteractiveSession::receive(std::span<const std::uint8_t> bytes,
                                                             std::int64_t offset, std::uint64_t generation) {
    // Kept outside the try, so a stale or closed call throws without cancelling the session.
    checkCall(generation);
    try {
        // Left-over handshake bytes come first on the stream; reading past them would reorder it.
        if (hasPendingBytes()) {
            fail(Code::invalidConsumptionOffset);
        }
        return receiveRecord(bytes, offset);
    } catch (...) {
        cancel();
        throw;
    }
}

// Each call takes at most one record out of the handshake's left-over bytes.
std::optional<QUICControlMessage> QUICInteractiveSession::receivePending(std::uint64_t generation) {
    checkCall(generation);
    if (!hasPendingBytes()) {
        return std::nullopt;
    }
    QUICInteractiveReceiveResult result;
    try {
        // The whole left-over buffer is passed, with the position reached so far as the offset.
        result = receiveRecord(pendingBytes_, static_cast<std::int64_t>(pendingByteOffset_));
    } catch (...) {
        cancel();
        throw;
    }
    // With 100 bytes left over, a first record consuming 60 moves the offset to 60 and bytes
    // remain; a second consuming 40 reaches 100, so the buffer is freed and `receive` is allowed.
    pendingByteOffset_ += static_cast<std::size_t>(result.consumedByteCount);
    if (pendingByteOffset_ >= pendingBytes_.size()) {
        // Both are reset together; emptying the buffer alone would make `bufferedByteCount`'s
        // unsigned `size - offset` wrap.
        pendingBytes_ = {};
        pendingByteOffset_ = 0;
    }
    return std::move(result.message);
}

void QUICInteractiveSession::finish(std::uint64_t generation) {
    checkCall(generation);
    try {
        // The peer ending the stream while left-over bytes remain means a record was cut short.
        if (hasPendingBytes()) {
            fail(Code::truncatedStream);
        }
        decoder_.finish(generation_, registry_);
    } catch (...) {
        cancel();
        throw;
    }
    // The session is marked closed here only after the decoder finished cleanly; the failure path
    // closes it through `cancel`.
    isClosed_ = true;
}

// Each step has its own try, so a throwing decoder cancel still lets the registry close. Being
// noexcept, it can run inside the catch handlers above and on an already closed session.
void QUICInteractiveSession::cancel() noexcept {
    try {
        decoder_.cancel(generation_, registry_);
    } catch (...) {
        // A decoder of another generation owns nothing of this registry.
    }
    try {
        registry_.closeSession(generation_);
    } catch (...) {
        // Already closed: nothing left to free.
    }
    pendingBytes_ = {};
    pendingByteOffset_ = 0;
    isClosed_ = true;
}

void QUICInteractiveSession::checkFactory(std::uint64_t generation) const {
    checkCall(generation);
    // Transport-check sessions may only ping, so no registry or channel is ever made for them.
    if (isTransportCheck()) {
        fail(Code::operationNotAuthorized);
    }
}

QUICReliableChannelRegistry QUICInteractiveSession::deriveRegistry(std::int64_t budget) const {
    return registry_.makeAuthenticatedRegistry(generation_, budget);
}

// Each channel gets its own registry derived from this one, with the budget given for its kind.
QUICPriorityChannel QUICInteractiveSession::makeChannel(QUICStreamKind kind, std::int64_t budget) const {
    return QUICPriorityChannel(kind, sessionIdentifier_, generation_, sender_, deriveRegistry(budget),
                               *codec_);
}

QUICReliableChannelRegistry QUICInteractiveSession::makeTransferRegistry(std::uint64_t generation) const {
    checkFactory(generation);
    return deriveRegistry(Limits::maximumTransferBufferedByteCount);
}

QUICReliableChannelRegistry QUICInteractiveSession::makeMediaRegistry(std::uint64_t generation) const {
    checkFactory(generation);
    return deriveRegistry(Limits::maximumMediaBufferedByteCount);
}

QUICPriorityChannel QUICInteractiveSession::makePriorityChannel(std::uint64_t generation) const {
    checkFactory(generation);
    // The channel is made only when this exact feature string is among the hello's selected
    // features.
    constexpr std::string_view feature = "quic-priority-control";
    const auto& features = negotiatedHello_.selectedFeatures();
    if (std::find(features.begin(), features.end(), feature) == features.end()) {
        throw QUICControlError::featureNotNegotiated(feature);
    }
    return makeChannel(QUICStreamKind::priority, Limits::maximumPriorityBufferedByteCount);
}

QUICPriorityChannel QUICInteractiveSession::makeBulkChannel(std::uint64_t generation) const {
    checkFactory(generation);
    return makeChannel(QUICStreamKind::bulk, Limits::maximumBulkBufferedByteCount);
}

}  // namespace olvista
