/*
 * Turns an audio packet into its fixed 28-byte header followed by PCM, and parses those bytes back
 * into a packet. Both directions hold the span to the configuration's rules: encode refuses a span
 * that fails them, and decode rebuilds the span through the same rules. Decode checks in a fixed
 * order: the epoch, the size bounds, the header fields, the span rules and then the exact PCM
 * length. Only after all of these pass does it build a packet.
 */
#include "olvista/quic-media/QUICAudioPacketCodec.hpp"

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/ByteWriter.hpp"

namespace olvista {

namespace {
using Code = QUICAudioTimelineError::Code;
// Used both for the explicit header checks and as the reader's failure handler, so a short read
// also surfaces as `invalidPacket`.
[[noreturn]] void throwInvalidPacket() {
    throw QUICAudioTimelineError(Code::invalidPacket);
}
}  // namespace

std::vector<std::uint8_t> QUICAudioPacketCodec::encode(const QUICAudioPacket& packet,
                                                       const QUICAudioConfiguration& configuration,
                                                       std::uint64_t configurationEpoch) {
    const auto& span = packet.span();
    // Checked before anything is written, so a span of another epoch or configuration never
    // reaches the bytes; it throws `wrongConfiguration`.
    span.check(configuration, configurationEpoch);
    ByteWriter writer(headerByteCount + packet.encodedData().size());
    writer.writeU32(signature);
    writer.writeU8(span.isSilence ? 1 : 0);
    // Three zero reserved bytes; decode rejects a packet if any of them is nonzero.
    writer.writeU8(0);
    writer.writeU8(0);
    writer.writeU8(0);
    writer.writeU64(span.sequenceNumber);
    writer.writeU64(span.samplePosition);
    writer.writeU32(span.sampleCount);
    writer.writeBytes(packet.encodedData());
    return std::move(writer).take();
}

QUICAudioPacket QUICAudioPacketCodec::decode(std::span<const std::uint8_t> bytes,
                                             const QUICAudioConfiguration& configuration,
                                             std::uint64_t configurationEpoch) {
    // The epoch is not on the wire, so it is compared before any bytes are read.
    if (configurationEpoch != configuration.epoch()) {
        throw QUICAudioTimelineError(Code::wrongConfiguration);
    }
    if (bytes.size() < headerByteCount || bytes.size() > maximumPacketByteCount) {
        throwInvalidPacket();
    }
    ByteReader reader(bytes, throwInvalidPacket);
    const std::uint32_t magic = reader.readU32();
    const std::uint8_t flags = reader.readU8();
    const std::uint8_t reserved0 = reader.readU8();
    const std::uint8_t reserved1 = reader.readU8();
    const std::uint8_t reserved2 = reader.readU8();
    if (magic != signature || flags > 1 || reserved0 != 0 || reserved1 != 0 || reserved2 != 0) {
        throwInvalidPacket();
    }
    const std::uint64_t sequence = reader.readU64();
    const std::uint64_t position = reader.readU64();
    const std::uint32_t count = reader.readU32();
    // Runs before the length check so that `count` is already bounded to 1 ... 8,192 when it is
    // multiplied by 4.
    QUICAudioTimelineSpan::checkRules(configuration, sequence, position, count);
    const bool silent = flags == 1;
    // For example, count 480 needs exactly 28 + 1,920 bytes, and a silent packet needs exactly 28
    // bytes whatever its count.
    if (bytes.size() != headerByteCount + (silent ? 0 : std::size_t{count} * 4)) {
        throwInvalidPacket();
    }
    const auto pcm = reader.readRemaining();
    // The presentation time is rebuilt from the position by `make`, not read from the bytes.
    return QUICAudioPacket(QUICAudioTimelineSpan::make(configuration, sequence, position, count, silent),
                           std::vector<std::uint8_t>(pcm.begin(), pcm.end()));
}

}  // namespace olvista
