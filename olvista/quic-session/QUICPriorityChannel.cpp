/*
 * Carries one authenticated session's extra control lane in both directions at one end. `lane`
 * decides which lane a message belongs to, and both the sending and receiving paths reject
 * messages that belong elsewhere. The constructor checks the lane's registry against the session
 * and generation. Sending is `beginSending` once, then `encode` for each message. Receiving is
 * `beginReceiving` once, then `receive` for each chunk, then `finishReceiving`. Any failure on the
 * receiving path calls `cancel`, which closes the registry and leaves the channel closed for good.
 * Failures on the sending path leave the channel as it was.
 */
#include "olvista/quic-session/QUICPriorityChannel.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "olvista/quic-session/QUICControlError.hpp"
#include "olvista/quic-session/QUICHandshakeStateError.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"

namespace olvista {

namespace {

using Code = QUICReliableStreamError::Code;

// A priority lane is only built when the codec's negotiated features include this name; a bulk
// lane does not need it.
constexpr std::string_view priorityFeature = "quic-priority-control";

[[noreturn]] void fail(Code code) {
    throw QUICReliableStreamError(code);
}

}  // namespace

// Video receipts and keyframe requests go to priority before the message's variant is inspected
// further. Among plain control messages, four kinds go to priority and the two app-switcher image
// kinds go to bulk. Every other message falls to interactive.
QUICStreamKind QUICPriorityChannel::lane(const QUICControlMessage& message) noexcept {
    if (std::holds_alternative<QUICVideoFrameReceipt>(message.value) ||
        std::holds_alternative<QUICVideoKeyframeRequest>(message.value)) {
        return QUICStreamKind::priority;
    }
    // `get_if` yields null for any variant other than `ControlMessage`, so those messages travel
    // on the interactive stream.
    const auto* control = std::get_if<ControlMessage>(&message.value);
    if (control == nullptr) {
        return QUICStreamKind::interactive;
    }
    switch (control->kind()) {
        case ControlMessage::Kind::ping:
        case ControlMessage::Kind::pong:
        case ControlMessage::Kind::cursorPosition:
        case ControlMessage::Kind::requestKeyframe:
            return QUICStreamKind::priority;
        case ControlMessage::Kind::hostAppSwitcherTransitionSnapshot:
        case ControlMessage::Kind::hostAppSwitcherTransitionWindowImage:
            return QUICStreamKind::bulk;
        default:
            return QUICStreamKind::interactive;
    }
}

bool QUICPriorityChannel::carries(const QUICControlMessage& message) noexcept {
    return lane(message) == QUICStreamKind::priority;
}

QUICPriorityChannel::QUICPriorityChannel(QUICStreamKind kind, const UUID& sessionIdentifier,
                                         std::uint64_t generation, QUICStreamOpener sender,
                                         QUICReliableChannelRegistry registry, QUICControlCodec codec)
    : kind_(kind),
      sessionIdentifier_(sessionIdentifier),
      generation_(generation),
      sender_(sender),
      registry_(std::move(registry)),
      codec_(std::move(codec)) {
    // The checks below need the registry and the codec after they are moved into the members, so
    // they read `registry_` and `codec_` rather than the parameters.
    const auto& features = codec_.selectedFeatures();
    const bool isLane = kind == QUICStreamKind::priority || kind == QUICStreamKind::bulk;
    const bool hasFeature = std::find(features.begin(), features.end(), priorityFeature) != features.end();
    // The registry must be authenticated, open and without channels. The lane then starts with its
    // whole buffering budget and no interactive stream of its own. A generation of 0 is refused
    // even when the registry matches it.
    if (!isLane || generation == 0 || registry_.sessionIdentifier() != sessionIdentifier ||
        registry_.generation() != generation || !registry_.isAuthenticated() || registry_.isClosed() ||
        registry_.channelCount() != 0 || (kind == QUICStreamKind::priority && !hasFeature)) {
        throw QUICHandshakeStateError(QUICHandshakeStateError::Code::invalidConfiguration);
    }
}

// The generation is checked before the closed state. A stale call on a closed channel therefore
// reports `staleGeneration`, not `sessionClosed`.
void QUICPriorityChannel::checkCall(std::uint64_t generation) const {
    if (generation != generation_) {
        fail(Code::staleGeneration);
    }
    if (isClosed_) {
        fail(Code::sessionClosed);
    }
}

// The side whose messages `receive` decodes. The codec is told this side's role as the sender of
// those messages.
QUICStreamOpener QUICPriorityChannel::peer() const noexcept {
    return sender_ == QUICStreamOpener::client ? QUICStreamOpener::host : QUICStreamOpener::client;
}

std::vector<std::uint8_t> QUICPriorityChannel::beginSending(const QUICStreamHeader& header,
                                                            std::uint64_t generation) {
    checkCall(generation);
    // One sending stream per lane. A second `beginSending` fails and keeps the first encoder.
    if (encoder_) {
        fail(Code::channelLimitExceeded);
    }
    if (header.sessionIdentifier() != sessionIdentifier_) {
        fail(Code::wrongSession);
    }
    if (header.kind() != kind_) {
        fail(Code::wrongChannel);
    }
    if (header.opener() != sender_) {
        fail(Code::wrongOpener);
    }
    QUICReliableRecordEncoder encoder(header, sender_);
    // The lane exists only in an authenticated session, so its encoder starts in the authenticated
    // state and emits control records at once.
    encoder.authorizeAfterAuthentication();
    encoder_.emplace(std::move(encoder));
    // The caller writes these header bytes before any record that `encode` returns.
    const auto bytes = QUICReliableStreamCodec::encode(header);
    return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> QUICPriorityChannel::encode(const QUICControlMessage& message,
                                                      std::uint64_t generation) {
    checkCall(generation);
    if (!encoder_) {
        fail(Code::streamClosed);
    }
    // For example, a ping passed to a bulk lane fails here before anything is encoded.
    if (lane(message) != kind_) {
        fail(Code::wrongChannel);
    }
    const std::vector<std::uint8_t> body = codec_.encode(message, sender_);
    return encoder_->encode(QUICReliableRecordKind::control, body);
}

void QUICPriorityChannel::beginReceiving(const QUICStreamHeader& header, std::uint64_t generation) {
    checkCall(generation);
    if (decoder_) {
        fail(Code::channelLimitExceeded);
    }
    if (header.sessionIdentifier() != sessionIdentifier_) {
        fail(Code::wrongSession);
    }
    if (header.kind() != kind_) {
        fail(Code::wrongChannel);
    }
    // The stream must be the one the peer opened. A header naming this side as opener is this
    // side's own sending stream.
    if (header.opener() == sender_) {
        fail(Code::wrongOpener);
    }
    try {
        // The decoder is built inside the `try`. A header the registry refuses therefore closes
        // the lane rather than leaving a half-made decoder behind.
        QUICReliableStreamDecoder decoder(header.opener(), header.opener(), generation_, registry_);
        decoder_.emplace(std::move(decoder));
        // The transport has already read the header off the stream; the decoder checks and binds it
        // as if it had read it itself.
        const auto bytes = QUICReliableStreamCodec::encode(header);
        // Feeding the re-encoded header at offset 0 lets the decoder register and bind the channel
        // just as it would for bytes read off the stream.
        decoder_->accept(bytes, 0, generation_, registry_);
    } catch (...) {
        cancel();
        throw;
    }
}

std::vector<QUICControlMessage> QUICPriorityChannel::receive(std::span<const std::uint8_t> bytes,
                                                             std::uint64_t generation) {
    checkCall(generation);
    if (!decoder_) {
        fail(Code::streamClosed);
    }
    // An oversized chunk closes the whole lane before any byte is read. It does not only refuse
    // the chunk.
    if (static_cast<std::int64_t>(bytes.size()) > maximumReceiveByteCount) {
        cancel();
        fail(Code::sessionBudgetExceeded);
    }
    std::vector<QUICControlMessage> messages;
    try {
        std::int64_t offset = 0;
        const auto size = static_cast<std::int64_t>(bytes.size());
        while (offset < size) {
            auto result = decoder_->accept(bytes, offset, generation_, registry_);
            // Each call must make progress and stay within the chunk. Otherwise the loop could
            // spin forever or step past the end of `bytes`.
            if (result.consumedByteCount <= 0 || result.consumedByteCount > size - offset) {
                fail(Code::decoderFailed);
            }
            offset += result.consumedByteCount;
            // A call that only advanced through a partial record has nothing to hand over yet.
            if (!result.record || !result.reservationIdentifier) {
                continue;
            }
            // The delivery's reservation is freed as soon as the record is taken. The registry's
            // reserved byte count then covers only bytes the decoder still holds.
            registry_.releaseDelivery(*result.reservationIdentifier, generation_);
            if (result.record->header().kind() != QUICReliableRecordKind::control) {
                fail(Code::wrongChannel);
            }
            QUICControlMessage message = codec_.decode(result.record->payload(), peer());
            if (lane(message) != kind_) {
                fail(Code::wrongChannel);
            }
            messages.push_back(std::move(message));
        }
    } catch (...) {
        cancel();
        throw;
    }
    return messages;
}

void QUICPriorityChannel::finishReceiving(std::uint64_t generation) {
    checkCall(generation);
    if (!decoder_) {
        fail(Code::streamClosed);
    }
    try {
        // A failure while finishing, such as a stream that ends mid-record, closes the lane like
        // any other receiving failure.
        decoder_->finish(generation_, registry_);
    } catch (...) {
        cancel();
        throw;
    }
}

// Safe to call repeatedly. A second call finds the registry already closed, and the resulting
// error is swallowed.
void QUICPriorityChannel::cancel() noexcept {
    if (decoder_) {
        try {
            decoder_->cancel(generation_, registry_);
        } catch (...) {
            // A decoder of another generation owns nothing of this registry.
        }
    }
    try {
        registry_.closeSession(generation_);
    } catch (...) {
        // Already closed, or of another generation: nothing left to free.
    }
    encoder_.reset();
    decoder_.reset();
    // Nothing reopens the channel: `checkCall` refuses every later call with `sessionClosed`.
    isClosed_ = true;
}

}  // namespace olvista
