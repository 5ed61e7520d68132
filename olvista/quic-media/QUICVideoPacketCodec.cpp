/*
 * Turns one video frame payload into a packet of a 13-byte header followed by its data, and back
 * again. Anything outside the size limits, or with a header that disagrees with the packet's
 * length, is refused with `QUICVideoPacketError::invalidPacket`.
 */
#include "olvista/quic-media/QUICVideoPacketCodec.hpp"

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/ByteWriter.hpp"

namespace olvista {

namespace {

[[noreturn]] void throwInvalidPacket() {
    throw QUICVideoPacketError(QUICVideoPacketError::Code::invalidPacket);
}

}  // namespace

std::vector<std::uint8_t> QUICVideoPacketCodec::encode(const VideoFramePayload& payload) {
    const auto length = static_cast<std::int64_t>(payload.encodedData.size());
    // Empty frames are refused as well as oversized ones; a 100-byte frame yields a 113-byte
    // packet with 100 in its length field.
    if (length == 0 || length > maximumEncodedByteCount) {
        throwInvalidPacket();
    }
    ByteWriter writer(static_cast<std::size_t>(headerByteCount + length));
    writer.writeU64(payload.presentationTimestamp);
    writer.writeU8(payload.isKeyframe ? 1 : 0);
    writer.writeU32(static_cast<std::uint32_t>(length));
    writer.writeBytes(payload.encodedData);
    return std::move(writer).take();
}

VideoFramePayload QUICVideoPacketCodec::decode(std::span<const std::uint8_t> bytes) {
    const auto length = static_cast<std::int64_t>(bytes.size());
    // At least one data byte must follow the header, so a packet of 13 bytes or fewer is refused
    // before anything is read.
    if (length < headerByteCount + 1 || length > maximumPacketByteCount) {
        throwInvalidPacket();
    }
    ByteReader reader(bytes, throwInvalidPacket);
    VideoFramePayload payload;
    payload.presentationTimestamp = reader.readU64();
    const std::uint8_t flag = reader.readU8();
    const std::uint32_t encodedLength = reader.readU32();
    // The flag must be exactly 0 or 1, and the length field must equal the bytes left after the
    // header: a 113-byte packet whose length field says 99 is refused.
    if (flag > 1 || static_cast<std::int64_t>(encodedLength) != length - headerByteCount) {
        throwInvalidPacket();
    }
    payload.isKeyframe = flag == 1;
    const auto data = reader.readRemaining();
    payload.encodedData.assign(data.begin(), data.end());
    return payload;
}

}  // namespace olvista
