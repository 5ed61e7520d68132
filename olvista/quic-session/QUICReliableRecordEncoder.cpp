/*
 * Frames outgoing records on one reliable stream. The constructor checks that the sender may write
 * this stream; encode checks kind, authentication state, length, epoch and sequence, then writes
 * the encoded header followed by the payload. The sequence number advances only after every check
 * has passed, so a call that throws leaves the next number unchanged.
 */
#include "olvista/quic-session/QUICReliableRecordEncoder.hpp"

#include <limits>

#include "olvista/core/ByteWriter.hpp"
#include "olvista/quic-session/QUICReliableRecordHeader.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"

namespace olvista {

namespace {

using Code = QUICReliableStreamError::Code;

[[noreturn]] void fail(Code code) {
    throw QUICReliableStreamError(code);
}

}  // namespace

QUICReliableRecordEncoder::QUICReliableRecordEncoder(const QUICStreamHeader& streamHeader,
                                                     QUICStreamOpener sender)
    : streamHeader_(streamHeader), sender_(sender) {
    if (streamHeader.kind() != QUICStreamKind::interactive && sender != streamHeader.opener()) {
        fail(Code::wrongOpener);
    }
}

std::vector<std::uint8_t> QUICReliableRecordEncoder::encode(QUICReliableRecordKind kind,
                                                            std::span<const std::uint8_t> payload,
                                                            std::uint64_t configurationEpoch) {
    // Before authentication only handshake records pass, and after it handshake records are
    // refused, so the two booleans must differ.
    if ((kind == QUICReliableRecordKind::handshake) == isAuthenticated_) {
        fail(Code::authenticationRequired);
    }
    const auto length = static_cast<std::int64_t>(payload.size());
    if (length == 0 || length > QUICReliableStreamLimits::maximumPayloadByteCount(kind)) {
        fail(Code::invalidPayloadSize);
    }
    // Media kinds need a non-zero epoch and every other kind needs zero; equal test results mean a
    // mismatch.
    if (carriesConfigurationEpoch(kind) == (configurationEpoch == 0)) {
        fail(Code::invalidConfigurationEpoch);
    }
    if (nextSequenceNumber_ == std::numeric_limits<std::uint64_t>::max()) {
        fail(Code::sequenceExhausted);
    }
    const QUICReliableRecordHeader header(length, kind, nextSequenceNumber_, configurationEpoch);
    // Rejects a record kind that the stream kind does not carry, such as a video record on an
    // audio stream, before any byte is produced.
    QUICReliableStreamCodec::validate(header, streamHeader_.kind());

    ByteWriter writer(QUICReliableStreamCodec::recordHeaderByteCount + payload.size());
    writer.writeBytes(QUICReliableStreamCodec::encode(header));
    writer.writeBytes(payload);
    ++nextSequenceNumber_;
    return std::move(writer).take();
}

}  // namespace olvista
