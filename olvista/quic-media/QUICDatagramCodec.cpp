/*
 * Splits media frames into fragments and converts each fragment to and from the 68-byte-header
 * datagram. `encode` and `decode` both go through `validate`, so only layouts allowed by the
 * limits and the layout rule are written or accepted. `decode` reads the whole header before
 * testing any of it. It then checks the header, the kind and the flags, copies the payload and
 * finally validates the fragment. Each failure throws `QUICDatagramError` with a code that names
 * the failed check.
 */
#include "olvista/quic-media/QUICDatagramCodec.hpp"

#include <algorithm>

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/ByteWriter.hpp"
#include "olvista/quic-media/QUICDatagramError.hpp"
#include "olvista/quic-media/QUICDatagramPacketizer.hpp"

namespace olvista {

namespace {

using Code = QUICDatagramError::Code;

// The largest fragment payload a 65,535-byte datagram can carry.
constexpr std::int64_t maximumPayloadByteCount =
    QUICDatagramCodec::maximumDatagramByteCount - QUICDatagramCodec::headerByteCount;

// Passed to the reader as its failure handler, so a short read is reported as `datagramTooSmall`.
[[noreturn]] void throwTooSmall() {
    throw QUICDatagramError(Code::datagramTooSmall);
}

}  // namespace

// Video passes unchecked; audio must be on the display surface and must not carry the keyframe
// flag.
void QUICDatagramCodec::validateKind(const QUICMediaMetadata& metadata) {
    if (metadata.kind != QUICMediaKind::audio) {
        return;
    }
    if (metadata.surfaceIdentifier != QUICMediaSurface::display) {
        throw QUICDatagramError(Code::invalidSurface);
    }
    if (metadata.isKeyframe) {
        throw QUICDatagramError(Code::invalidFlags);
    }
}

void QUICDatagramCodec::validate(const QUICMediaDatagram& datagram, const QUICDatagramLimits& limits) {
    validateKind(datagram.metadata);
    // Everything below is 64-bit: offsets and strides of 32-bit fields cannot wrap there.
    const std::int64_t total = datagram.totalByteCount;
    const std::int64_t count = datagram.fragmentCount;
    const std::int64_t index = datagram.fragmentIndex;
    const std::int64_t offset = datagram.fragmentOffset;
    const auto length = static_cast<std::int64_t>(datagram.encodedData.size());
    // A zero total is rejected so that every later division has a positive divisor.
    if (total == 0 || total > limits.maximumFrameByteCount()) {
        throw QUICDatagramError(Code::invalidFrameSize);
    }
    if (count == 0 || count > limits.maximumFragmentsPerFrame()) {
        throw QUICDatagramError(Code::tooManyFragments);
    }
    // `total < count` would leave some fragment with no bytes.
    if (total < count || index >= count) {
        throw QUICDatagramError(Code::invalidFragmentLayout);
    }
    // Example of a rejected layout: total 10 in 6 fragments gives stride ceil(10/6) = 2, but
    // ceil(10/2) = 5 is not 6, so the next check fails. With 3 fragments, the stride is 4 and
    // ceil(10/4) = 3, which passes.
    const std::int64_t stride = (total + count - 1) / count;
    if ((total + stride - 1) / stride != count || index * stride >= total || offset != index * stride) {
        throw QUICDatagramError(Code::invalidFragmentLayout);
    }
    // Every fragment holds a full stride except the last, which holds the rest. With total 10 and
    // stride 4, fragment 2 starts at 8 and must hold 2 bytes.
    if (length != std::min(total - offset, stride)) {
        throw QUICDatagramError(Code::invalidFragmentLayout);
    }
    // The largest payload is 65,535 − 68 = 65,467 bytes.
    if (length > maximumPayloadByteCount) {
        throw QUICDatagramError(Code::datagramTooLarge);
    }
}

// Takes the frame by value and moves it into the packetizer. Fragments are gathered until `next`
// returns nothing.
std::vector<QUICMediaDatagram> QUICDatagramCodec::packetize(QUICMediaFrame frame,
                                                            std::int64_t maximumDatagramByteCount,
                                                            const QUICDatagramLimits& limits) {
    QUICDatagramPacketizer packetizer(std::move(frame), maximumDatagramByteCount, limits);
    std::vector<QUICMediaDatagram> datagrams;
    datagrams.reserve(static_cast<std::size_t>(packetizer.fragmentCount()));
    while (auto datagram = packetizer.next()) {
        datagrams.push_back(std::move(*datagram));
    }
    return datagrams;
}

std::vector<std::uint8_t> QUICDatagramCodec::encode(const QUICMediaDatagram& datagram,
                                                    std::int64_t maximumDatagramByteCount,
                                                    const QUICDatagramLimits& limits) {
    validate(datagram, limits);
    // The caller's cap must leave room for the header plus at least one payload byte, and it must
    // not exceed the 16-bit datagram ceiling.
    if (maximumDatagramByteCount < headerByteCount + 1) {
        throw QUICDatagramError(Code::datagramTooSmall);
    }
    if (maximumDatagramByteCount > QUICDatagramCodec::maximumDatagramByteCount) {
        throw QUICDatagramError(Code::datagramTooLarge);
    }
    const auto payloadLength = static_cast<std::int64_t>(datagram.encodedData.size());
    // The fragment was validated against the absolute ceiling, so it is checked again against the
    // caller's smaller cap.
    if (payloadLength > maximumDatagramByteCount - headerByteCount) {
        throw QUICDatagramError(Code::datagramTooLarge);
    }
    const auto& metadata = datagram.metadata;
    ByteWriter writer(static_cast<std::size_t>(headerByteCount + payloadLength));
    writer.writeU32(signature);
    writer.writeU8(static_cast<std::uint8_t>(metadata.kind));
    writer.writeU8(metadata.isKeyframe ? 1 : 0);
    writer.writeU8(0);
    // The header length is written into the header itself, and `decode` requires it to equal 68.
    writer.writeU8(static_cast<std::uint8_t>(headerByteCount));
    writer.writeBytes(metadata.sessionIdentifier.bytes);
    writer.writeU64(metadata.configurationEpoch);
    writer.writeU64(metadata.frameSequenceNumber);
    writer.writeU64(metadata.presentationTimestamp);
    writer.writeU32(datagram.totalByteCount);
    writer.writeU32(datagram.fragmentOffset);
    writer.writeU16(datagram.fragmentIndex);
    writer.writeU16(datagram.fragmentCount);
    writer.writeU32(static_cast<std::uint32_t>(payloadLength));
    writer.writeU32(metadata.surfaceIdentifier);
    writer.writeBytes(datagram.encodedData.span());
    return std::move(writer).take();
}

QUICMediaDatagram QUICDatagramCodec::decode(std::span<const std::uint8_t> bytes,
                                            const QUICDatagramLimits& limits) {
    const auto length = static_cast<std::int64_t>(bytes.size());
    // Decode accepts at least one payload byte, matching the lower bound that `encode` uses.
    if (length < headerByteCount + 1) {
        throw QUICDatagramError(Code::datagramTooSmall);
    }
    if (length > maximumDatagramByteCount) {
        throw QUICDatagramError(Code::datagramTooLarge);
    }
    // All header fields are read before any check, so a later check can compare the declared
    // payload length against the real size.
    ByteReader reader(bytes, throwTooSmall);
    const std::uint32_t magic = reader.readU32();
    const std::uint8_t kindByte = reader.readU8();
    const std::uint8_t flags = reader.readU8();
    const std::uint8_t reserved = reader.readU8();
    const std::uint8_t headerLength = reader.readU8();
    QUICMediaDatagram datagram;
    const auto session = reader.readBytes(UUID::byteCount);
    std::ranges::copy(session, datagram.metadata.sessionIdentifier.bytes.begin());
    datagram.metadata.configurationEpoch = reader.readU64();
    datagram.metadata.frameSequenceNumber = reader.readU64();
    datagram.metadata.presentationTimestamp = reader.readU64();
    datagram.totalByteCount = reader.readU32();
    datagram.fragmentOffset = reader.readU32();
    datagram.fragmentIndex = reader.readU16();
    datagram.fragmentCount = reader.readU16();
    const std::uint32_t payloadLength = reader.readU32();
    datagram.metadata.surfaceIdentifier = reader.readU32();
    // The declared payload length must account for every byte after the header; a truncated or
    // padded datagram is rejected as `invalidHeader`.
    if (magic != signature || reserved != 0 || headerLength != headerByteCount ||
        static_cast<std::int64_t>(payloadLength) + headerByteCount != length) {
        throw QUICDatagramError(Code::invalidHeader);
    }
    // The kind byte is tested before it is cast to the enum, so only the two known values become a
    // `QUICMediaKind`.
    if (kindByte != static_cast<std::uint8_t>(QUICMediaKind::video) &&
        kindByte != static_cast<std::uint8_t>(QUICMediaKind::audio)) {
        throw QUICDatagramError(Code::unknownMediaKind);
    }
    if (flags > 1) {
        throw QUICDatagramError(Code::invalidFlags);
    }
    datagram.metadata.kind = static_cast<QUICMediaKind>(kindByte);
    datagram.metadata.isKeyframe = flags == 1;
    // Whatever bytes follow the header, already known to equal `payloadLength`.
    datagram.encodedData = SharedBytes::copyOf(reader.readRemaining());
    // Runs last, on the fully built datagram, so a received fragment meets the same rules as one
    // that is sent.
    validate(datagram, limits);
    return datagram;
}

}  // namespace olvista
