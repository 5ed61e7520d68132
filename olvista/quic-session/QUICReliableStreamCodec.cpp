/*
 * Serialises and parses the two fixed-size headers of a reliable stream, and checks which record
 * kinds each stream kind may carry. Encoding writes fields into a ByteWriter sized to the header,
 * then copies the bytes into a fixed array. Decoding first requires the exact length, then reads
 * through a ByteReader given the same throwing handler, then builds the header object so that its
 * constructor's rules apply last. validate is kept apart from decoding because it needs the kind
 * of the stream the record arrived on.
 */
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"

#include <algorithm>

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/ByteWriter.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"
#include "olvista/quic-session/UUIDByteCoding.hpp"

namespace olvista::QUICReliableStreamCodec {

namespace {

using Code = QUICReliableStreamError::Code;

// Used both for direct field checks and as the ByteReader's error callback, so every stream-header
// fault reports invalidStreamHeader.
[[noreturn]] void streamHeaderTruncated() {
    throw QUICReliableStreamError(Code::invalidStreamHeader);
}

[[noreturn]] void recordHeaderTruncated() {
    throw QUICReliableStreamError(Code::invalidRecordHeader);
}

// Copies the writer's bytes into an array of N. Each encode below writes fields that add up to N,
// for example 4+1+1+2+8+8 = 24 for a record header.
template <std::size_t N>
std::array<std::uint8_t, N> toArray(const ByteWriter& writer) {
    std::array<std::uint8_t, N> bytes{};
    std::copy(writer.view().begin(), writer.view().end(), bytes.begin());
    return bytes;
}

}  // namespace

std::array<std::uint8_t, streamHeaderByteCount> encode(const QUICStreamHeader& header) {
    ByteWriter writer(streamHeaderByteCount);
    // The layout is a 4-byte signature, a 2-byte version, a kind byte, an opener byte, the session
    // UUID, an 8-byte channel identifier and the operation UUID.
    writer.writeU32(ProtocolIdentifiers::QUIC::streamHeaderSignature);
    writer.writeU16(ProtocolIdentifiers::QUIC::version);
    writer.writeU8(static_cast<std::uint8_t>(header.kind()));
    writer.writeU8(static_cast<std::uint8_t>(header.opener()));
    appendUUID(writer, header.sessionIdentifier());
    writer.writeU64(header.channelIdentifier());
    appendUUID(writer, header.operationIdentifier());
    return toArray<streamHeaderByteCount>(writer);
}

QUICStreamHeader decodeStreamHeader(std::span<const std::uint8_t> bytes) {
    // Checked before reading, so a short or overlong span fails with the same code as a bad field.
    if (bytes.size() != streamHeaderByteCount) {
        streamHeaderTruncated();
    }
    ByteReader reader(bytes, &streamHeaderTruncated);
    // The || short-circuits: the version is read only when the signature matches, and either
    // mismatch throws before the kind byte is read.
    if (reader.readU32() != ProtocolIdentifiers::QUIC::streamHeaderSignature ||
        reader.readU16() != ProtocolIdentifiers::QUIC::version) {
        streamHeaderTruncated();
    }
    const auto kind = quicStreamKind(reader.readU8());
    const auto opener = quicStreamOpener(reader.readU8());
    if (!kind || !opener) {
        streamHeaderTruncated();
    }
    const UUID session = readUUID(reader);
    const std::uint64_t channel = reader.readU64();
    const UUID operation = readUUID(reader);
    // QUICStreamHeader's constructor then applies the header rules, so their errors come after the
    // byte-level ones.
    return QUICStreamHeader(*kind, *opener, session, channel, operation);
}

std::array<std::uint8_t, recordHeaderByteCount> encode(const QUICReliableRecordHeader& header) {
    ByteWriter writer(recordHeaderByteCount);
    writer.writeU32(static_cast<std::uint32_t>(header.payloadByteCount()));
    writer.writeU8(static_cast<std::uint8_t>(header.kind()));
    // The byte after the kind and the 16-bit field that follows are written as zero, and decoding
    // rejects any other value.
    writer.writeU8(0);
    writer.writeU16(0);
    writer.writeU64(header.sequenceNumber());
    writer.writeU64(header.configurationEpoch());
    return toArray<recordHeaderByteCount>(writer);
}

QUICReliableRecordHeader decodeRecordHeader(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != recordHeaderByteCount) {
        recordHeaderTruncated();
    }
    ByteReader reader(bytes, &recordHeaderTruncated);
    // A length above the kind's maximum passes this read and is rejected by the header constructor
    // below with invalidPayloadSize.
    const std::uint32_t length = reader.readU32();
    const auto kind = quicReliableRecordKind(reader.readU8());
    const std::uint8_t reserved0 = reader.readU8();
    const std::uint16_t reserved1 = reader.readU16();
    if (!kind || reserved0 != 0 || reserved1 != 0) {
        recordHeaderTruncated();
    }
    const std::uint64_t sequence = reader.readU64();
    const std::uint64_t epoch = reader.readU64();
    return QUICReliableRecordHeader(length, *kind, sequence, epoch);
}

void validate(const QUICReliableRecordHeader& header, QUICStreamKind streamKind) {
    const QUICReliableRecordKind kind = header.kind();
    bool allowed = false;
    // There is no default branch: a stream kind not listed leaves allowed false and throws
    // wrongChannel.
    switch (streamKind) {
        case QUICStreamKind::interactive:
            allowed = kind == QUICReliableRecordKind::handshake || kind == QUICReliableRecordKind::control;
            break;
        case QUICStreamKind::video:
            allowed = kind == QUICReliableRecordKind::video;
            break;
        case QUICStreamKind::audio:
            allowed = kind == QUICReliableRecordKind::audio;
            break;
        case QUICStreamKind::transfer:
            allowed = kind == QUICReliableRecordKind::transfer;
            break;
        // Priority and bulk lanes both carry control records; priority also caps the payload size
        // below.
        case QUICStreamKind::priority:
        case QUICStreamKind::bulk:
            allowed = kind == QUICReliableRecordKind::control;
            break;
    }
    if (!allowed) {
        throw QUICReliableStreamError(Code::wrongChannel);
    }
    // Priority lanes carry only small, latency-sensitive control messages.
    if (streamKind == QUICStreamKind::priority &&
        header.payloadByteCount() > QUICReliableStreamLimits::maximumPriorityPayloadByteCount) {
        throw QUICReliableStreamError(Code::invalidPayloadSize);
    }
}

}  // namespace olvista::QUICReliableStreamCodec
