/*
 * Turns wire messages into length-prefixed records and back, and seals or opens each record with
 * ChaCha20-Poly1305 once a key is installed. A payload is one type byte followed by a body laid
 * out per kind: control JSON, compact control, video frame, audio frame, video chunk, surface
 * configuration or surface chunk. `encode` builds the payload with `encodePayload` and frames it
 * with `frameRecord`. `Encoder::protect` seals that record, or, before a key exists, lets only
 * handshake control messages through in the clear. `Decoder` buffers incoming bytes, splits
 * records in `next`, opens them when keyed, decodes them and checks the direction. Each side's
 * sequence starts at 0 when its key is installed, and the nonce and associated data bind that
 * sequence and the direction, so the two peers must stay in step record by record.
 */
#include "olvista/framed/FrameCodec.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/ByteWriter.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/framed/HandshakeEnvelopeContext.hpp"
#include "olvista/messages/CompactControlCoding.hpp"
#include "olvista/messages/ControlMessage.hpp"
#include "olvista/messages/WireMessage.hpp"
#include "platform/crypto/ChaChaPoly.hpp"
#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/HkdfSha256.hpp"

namespace olvista {
namespace {

using Bytes = std::vector<std::uint8_t>;
using CodecError = FrameCodec::CodecError;
using Code = CodecError::Code;

// The largest sequence is never used to seal a record. The encoder refuses to seal once the next
// sequence equals it, and the decoder refuses a record that carries it, so the counter cannot wrap
// back to 0 and reuse a nonce.
constexpr std::uint64_t lastSequence = std::numeric_limits<std::uint64_t>::max();
// Each header length counts the type byte. Video is 1+8+1+4 = 14, audio is 1+8+8+4+1+4+4 = 30, a
// chunk is 1+8+1+4+4+4 = 22, a surface configuration is 1+4 = 5, and a surface chunk is 1+4
// followed by the 21 chunk field bytes, 26 in all.
constexpr std::size_t videoHeaderLength = 14;
constexpr std::size_t audioHeaderLength = 30;
constexpr std::size_t videoChunkHeaderLength = 22;
constexpr std::size_t surfaceConfigurationHeaderLength = 5;
constexpr std::size_t surfaceChunkHeaderLength = 26;
constexpr std::size_t tagLength = platform::ChaChaPoly::tagSize;
// The sequence is carried in the clear, in the 8 bytes right after the length word of a sealed
// record.
constexpr std::size_t sequenceLength = 8;

// Maps each code to the text that `CodecError` carries. A value outside the enum falls through to
// the generic text.
const char* describe(Code code) {
    switch (code) {
        case Code::payloadTooLarge:
            return "payload too large";
        case Code::unknownPayloadType:
            return "unknown payload type";
        case Code::invalidCompactControlPayload:
            return "invalid compact control payload";
        case Code::mismatchedVideoLength:
            return "video length does not match";
        case Code::mismatchedAudioLength:
            return "audio length does not match";
        case Code::audioPayloadTooLarge:
            return "audio payload too large";
        case Code::mismatchedVideoChunkLength:
            return "video chunk length does not match";
        case Code::unexpectedSequence:
            return "unexpected record sequence number";
        case Code::controlPayloadTooLarge:
            return "control payload too large";
        case Code::videoPayloadTooLarge:
            return "video payload too large";
        case Code::videoChunkPayloadTooLarge:
            return "video chunk payload too large";
        case Code::invalidControlDirection:
            return "control message in a direction its kind does not allow";
        case Code::encryptionRequired:
            return "encryption required";
        case Code::emptyPayload:
            return "empty payload";
        case Code::truncatedVideoHeader:
            return "truncated video header";
        case Code::truncatedAudioHeader:
            return "truncated audio header";
        case Code::invalidAudioPayload:
            return "invalid audio payload";
        case Code::decryptionFailed:
            return "record does not authenticate";
        case Code::ciphertextMalformed:
            return "malformed sealed record";
        case Code::truncatedVideoChunkHeader:
            return "truncated video chunk header";
        case Code::invalidVideoChunkRange:
            return "invalid video chunk range";
        case Code::sequenceExhausted:
            return "record sequence exhausted";
        case Code::invalidHandshakeEnvelope:
            return "invalid handshake envelope";
        case Code::handshakeEnvelopeRejected:
            return "handshake envelope rejected";
        case Code::invalidSurfaceVideo:
            return "invalid surface video";
        case Code::encryptionKeyAlreadyInstalled:
            return "encryption key already installed";
    }
    return "framed codec error";
}

CodecError withActual(Code code, std::int64_t actual) {
    CodecError error(code);
    error.actual = actual;
    return error;
}

CodecError mismatched(Code code, std::uint32_t declared, std::int64_t actual) {
    CodecError error(code);
    error.declared = declared;
    error.actual = actual;
    return error;
}

// Error fields hold signed 64-bit sizes, so every size is cast through this one place.
std::int64_t signedSize(std::size_t size) {
    return static_cast<std::int64_t>(size);
}

// These are handed to `ByteReader` as its short-read handler, so running out of bytes inside a
// body reports that kind's own truncation code.
[[noreturn]] void throwTruncatedVideoHeader() {
    throw CodecError(Code::truncatedVideoHeader);
}
[[noreturn]] void throwTruncatedVideoChunkHeader() {
    throw CodecError(Code::truncatedVideoChunkHeader);
}
[[noreturn]] void throwTruncatedAudioHeader() {
    throw CodecError(Code::truncatedAudioHeader);
}
[[noreturn]] void throwInvalidSurfaceVideo() {
    throw CodecError(Code::invalidSurfaceVideo);
}

// A view of the string's bytes with no copy. It is valid only while the string lives and is
// unchanged.
std::span<const std::uint8_t> textBytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Checks what a chunk may carry before it is written; the error names the data length.
void checkChunkForWriting(const VideoFrameChunk& chunk) {
    // Uses the same limits that `readChunkBody` applies, so a chunk the encoder accepts also
    // passes the decoder. The sum is computed in 64 bits so it cannot wrap: offset 4294967295 plus
    // 1 byte gives 4294967296, which exceeds any 32-bit total and is refused.
    const std::size_t count = chunk.encodedData.size();
    if (chunk.totalByteCount == 0 || chunk.totalByteCount > FrameCodec::maximumVideoChunkTotal ||
        count > FrameCodec::maximumVideoChunkDataLength ||
        std::uint64_t{chunk.byteOffset} + count > chunk.totalByteCount) {
        throw withActual(Code::videoChunkPayloadTooLarge, signedSize(count));
    }
}

// The field order must match `readChunkBody` byte for byte. The keyframe flag is written as 1, and
// the reader tests the keyframe flag bit.
void writeChunkFields(ByteWriter& out, const VideoFrameChunk& chunk) {
    out.writeU64(chunk.presentationTimestamp);
    out.writeU8(chunk.isKeyframe ? 1 : 0);
    out.writeU32(chunk.totalByteCount);
    out.writeU32(chunk.byteOffset);
    // The cast cannot truncate, because `checkChunkForWriting` has already bounded the count by
    // the chunk data maximum.
    out.writeU32(static_cast<std::uint32_t>(chunk.encodedData.size()));
    out.writeBytes(chunk.encodedData);
}

Bytes controlPayload(const ControlMessage& message) {
    // Validates the message before encoding it, so a message that fails its own wire check never
    // reaches the peer. The JSON is then written after the type byte with no terminator.
    message.validateForWire(false);
    const std::string json = encodeJson(message);
    if (json.size() > FrameCodec::maximumControlJsonLength) {
        throw withActual(Code::controlPayloadTooLarge, signedSize(json.size()));
    }
    ByteWriter out(1 + json.size());
    out.writeU8(rawValue(FrameCodec::PayloadType::control));
    out.writeBytes(textBytes(json));
    return std::move(out).take();
}

// The video body after the type byte: timestamp, flags, count and data; the caller has checked
// the sizes, so a short body here is the reader's own truncation.
VideoFramePayload readVideoBody(std::span<const std::uint8_t> body) {
    // The declared count must equal exactly what follows it. A count of 10 with 12 bytes left
    // throws a mismatch with declared 10 and actual 12, so trailing bytes are never silently
    // dropped.
    ByteReader in(body, throwTruncatedVideoHeader);
    VideoFramePayload frame;
    frame.presentationTimestamp = in.readU64();
    frame.isKeyframe = (in.readU8() & VideoFramePayload::Flag::keyframe) != 0;
    const std::uint32_t count = in.readU32();
    if (count != in.remaining()) {
        throw mismatched(Code::mismatchedVideoLength, count, signedSize(in.remaining()));
    }
    const auto data = in.readRemaining();
    frame.encodedData.assign(data.begin(), data.end());
    return frame;
}

// The chunk fields as types 4 and 7 share them, from the timestamp on.
VideoFrameChunk readChunkBody(std::span<const std::uint8_t> body) {
    // This shared body is read for both plain chunks and surface chunks. On reading, a bad range
    // is reported as `invalidVideoChunkRange`, while on writing the same condition is reported as
    // `videoChunkPayloadTooLarge`.
    ByteReader in(body, throwTruncatedVideoChunkHeader);
    VideoFrameChunk chunk;
    chunk.presentationTimestamp = in.readU64();
    chunk.isKeyframe = (in.readU8() & VideoFramePayload::Flag::keyframe) != 0;
    chunk.totalByteCount = in.readU32();
    chunk.byteOffset = in.readU32();
    const std::uint32_t count = in.readU32();
    if (count != in.remaining()) {
        throw mismatched(Code::mismatchedVideoChunkLength, count, signedSize(in.remaining()));
    }
    // The 64-bit sum keeps a huge offset from wrapping past the total, the same way as on the
    // write side.
    if (chunk.totalByteCount == 0 || chunk.totalByteCount > FrameCodec::maximumVideoChunkTotal ||
        count > FrameCodec::maximumVideoChunkDataLength ||
        std::uint64_t{chunk.byteOffset} + count > chunk.totalByteCount) {
        throw CodecError(Code::invalidVideoChunkRange);
    }
    const auto data = in.readRemaining();
    chunk.encodedData.assign(data.begin(), data.end());
    return chunk;
}

// The size limit is checked before the count comparison, so an oversized body reports
// `audioPayloadTooLarge` whatever count it declares. `isWellFormed` is judged on the fully read
// frame.
AudioFramePayload readAudioBody(std::span<const std::uint8_t> body) {
    ByteReader in(body, throwTruncatedAudioHeader);
    AudioFramePayload frame;
    frame.presentationTimestamp = in.readU64();
    frame.sequenceNumber = in.readU64();
    frame.sampleRate = in.readU32();
    frame.channelCount = in.readU8();
    frame.frameCount = in.readU32();
    const std::uint32_t count = in.readU32();
    if (in.remaining() > FrameCodec::maximumAudioDataLength) {
        throw withActual(Code::audioPayloadTooLarge, signedSize(in.remaining()));
    }
    if (count != in.remaining()) {
        throw mismatched(Code::mismatchedAudioLength, count, signedSize(in.remaining()));
    }
    const auto data = in.readRemaining();
    frame.encodedData.assign(data.begin(), data.end());
    if (!frame.isWellFormed()) {
        throw CodecError(Code::invalidAudioPayload);
    }
    return frame;
}

// The kind named by a control JSON's "type", or none when the text is not an object with a known
// kind there.
std::optional<ControlMessageKind> probeKind(std::span<const std::uint8_t> json) {
    try {
        const JsonDocument document = JsonDocument::parse(json);
        const auto type = document.root().readObject().optionalValue("type");
        if (!type) {
            return std::nullopt;
        }
        return controlMessageKindFromRawValue(type->readStringView());
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

// Checks the size before any parsing. With an envelope set, hello and helloAck are handed to the
// envelope as raw JSON and what it opens is returned as is. Every other kind, and every kind when
// no envelope is set, goes through `decodeJson` and the wire check.
WireMessage decodeControl(std::span<const std::uint8_t> json,
                          const std::shared_ptr<HandshakeEnvelopeContext>& envelope) {
    if (json.size() > FrameCodec::maximumControlJsonLength) {
        throw withActual(Code::controlPayloadTooLarge, signedSize(json.size()));
    }
    if (envelope) {
        const auto kind = probeKind(json);
        if (kind == ControlMessageKind::hello) {
            return ControlMessage::make<ControlMessageKind::hello>(envelope->openHello(json));
        }
        if (kind == ControlMessageKind::helloAck) {
            return ControlMessage::make<ControlMessageKind::helloAck>(envelope->openHelloAck(json));
        }
    }
    auto message = decodeJson<ControlMessage>(json);
    message.validateForWire(false);
    return message;
}

// Checks the shape of a whole clear record: a length word of 1 to the maximum that matches the
// bytes after it. Returns the payload.
std::span<const std::uint8_t> recordPayload(std::span<const std::uint8_t> record) {
    // Used by `protect` on records from `frameRecord`. The size is tested first so that reading
    // the length word cannot run short. For example, a length of 3 followed by exactly 3 bytes
    // returns those 3 bytes, while 0, an oversized length or a mismatch with the bytes present
    // throws `ciphertextMalformed`.
    if (record.size() < 4) {
        throw CodecError(Code::ciphertextMalformed);
    }
    ByteReader in(record);
    const std::uint32_t length = in.readU32();
    if (length == 0 || length > FrameCodec::maxPayloadLength || in.remaining() != length) {
        throw CodecError(Code::ciphertextMalformed);
    }
    return in.readRemaining();
}

// Rejects a key of the wrong length before any IV is derived from it, so a bad key leaves the
// codec unchanged.
platform::SecureBytes checkedKey(platform::SecureBytes key) {
    if (key.size() != FrameCodec::keyLength) {
        throw CodecError(Code::ciphertextMalformed);
    }
    return key;
}

}  // namespace

FrameCodec::CodecError::CodecError(Code code) : Error(describe(code)), code(code) {}

FrameCodec::CodecError FrameCodec::CodecError::payloadTooLarge(std::uint64_t length) {
    CodecError error(Code::payloadTooLarge);
    // Clamps to 32 bits so the error can report any size. A 5 GiB payload is reported as
    // 4294967295.
    error.length = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, UINT32_MAX));
    return error;
}

FrameCodec::CodecError FrameCodec::CodecError::unknownPayloadType(std::uint8_t type) {
    CodecError error(Code::unknownPayloadType);
    error.payloadType = type;
    return error;
}

FrameCodec::CodecError FrameCodec::CodecError::invalidCompactControlPayload(
    std::optional<std::uint8_t> kind) {
    CodecError error(Code::invalidCompactControlPayload);
    error.compactKind = kind;
    return error;
}

FrameCodec::CodecError FrameCodec::CodecError::mismatchedVideoLength(std::uint32_t declared,
                                                                     std::int64_t actual) {
    return mismatched(Code::mismatchedVideoLength, declared, actual);
}

FrameCodec::CodecError FrameCodec::CodecError::mismatchedAudioLength(std::uint32_t declared,
                                                                     std::int64_t actual) {
    return mismatched(Code::mismatchedAudioLength, declared, actual);
}

FrameCodec::CodecError FrameCodec::CodecError::audioPayloadTooLarge(std::int64_t actual) {
    return withActual(Code::audioPayloadTooLarge, actual);
}

FrameCodec::CodecError FrameCodec::CodecError::mismatchedVideoChunkLength(std::uint32_t declared,
                                                                          std::int64_t actual) {
    return mismatched(Code::mismatchedVideoChunkLength, declared, actual);
}

FrameCodec::CodecError FrameCodec::CodecError::unexpectedSequence(std::uint64_t expected,
                                                                  std::uint64_t received) {
    CodecError error(Code::unexpectedSequence);
    error.expected = expected;
    error.received = received;
    return error;
}

FrameCodec::CodecError FrameCodec::CodecError::controlPayloadTooLarge(std::int64_t actual) {
    return withActual(Code::controlPayloadTooLarge, actual);
}

FrameCodec::CodecError FrameCodec::CodecError::videoPayloadTooLarge(std::int64_t actual) {
    return withActual(Code::videoPayloadTooLarge, actual);
}

FrameCodec::CodecError FrameCodec::CodecError::videoChunkPayloadTooLarge(std::int64_t actual) {
    return withActual(Code::videoChunkPayloadTooLarge, actual);
}

FrameCodec::CodecError FrameCodec::CodecError::invalidControlDirection(ControlMessageKind kind,
                                                                       RecordDirection direction) {
    CodecError error(Code::invalidControlDirection);
    error.kind = kind;
    error.direction = direction;
    return error;
}

FrameCodec::CodecError FrameCodec::CodecError::encryptionRequired(std::optional<ControlMessageKind> kind) {
    CodecError error(Code::encryptionRequired);
    error.kind = kind;
    return error;
}

// These are the kinds that `protect` lets through unsealed before keys exist. Close and closeAck
// are included, so a session can be ended during the handshake.
bool FrameCodec::isHandshakeControl(ControlMessageKind kind) noexcept {
    switch (kind) {
        case ControlMessageKind::hello:
        case ControlMessageKind::helloAck:
        case ControlMessageKind::authenticationChallenge:
        case ControlMessageKind::authenticationResponse:
        case ControlMessageKind::authenticationResult:
        case ControlMessageKind::close:
        case ControlMessageKind::closeAck:
            return true;
        default:
            return false;
    }
}

// Dispatches on the message's alternative. With compact encoding on, a control message that
// `CompactControlCoding::encode` cannot express falls back to JSON. Compact bodies are never
// sealed by the envelope, and only a hello or helloAck in JSON form is, with the envelope's result
// replacing the payload.
std::vector<std::uint8_t> FrameCodec::encodePayload(
    const WireMessage& message, bool usesCompactControlEncoding,
    const std::shared_ptr<HandshakeEnvelopeContext>& envelope) {
    if (const auto* control = message.getIf<ControlMessage>()) {
        if (usesCompactControlEncoding) {
            if (auto body = CompactControlCoding::encode(*control)) {
                ByteWriter out(1 + body->size());
                out.writeU8(rawValue(PayloadType::compactControl));
                out.writeBytes(*body);
                return std::move(out).take();
            }
        }
        Bytes payload = controlPayload(*control);
        if (envelope) {
            if (control->kind() == ControlMessageKind::hello) {
                return envelope->seal(control->payload<ControlMessageKind::hello>(), payload);
            }
            if (control->kind() == ControlMessageKind::helloAck) {
                return envelope->seal(control->payload<ControlMessageKind::helloAck>(), payload);
            }
        }
        return payload;
    }
    if (const auto* video = message.getIf<VideoFramePayload>()) {
        const std::size_t count = video->encodedData.size();
        // The data limit is enforced before writing, which also keeps the 32-bit count cast below
        // exact.
        if (count > maximumVideoDataLength) {
            throw withActual(Code::videoPayloadTooLarge, signedSize(count));
        }
        ByteWriter out(videoHeaderLength + count);
        out.writeU8(rawValue(PayloadType::video));
        out.writeU64(video->presentationTimestamp);
        out.writeU8(video->isKeyframe ? 1 : 0);
        out.writeU32(static_cast<std::uint32_t>(count));
        out.writeBytes(video->encodedData);
        return std::move(out).take();
    }
    if (const auto* audio = message.getIf<AudioFramePayload>()) {
        if (!audio->isWellFormed()) {
            throw CodecError(Code::invalidAudioPayload);
        }
        ByteWriter out(audioHeaderLength + audio->encodedData.size());
        out.writeU8(rawValue(PayloadType::audio));
        out.writeU64(audio->presentationTimestamp);
        out.writeU64(audio->sequenceNumber);
        out.writeU32(audio->sampleRate);
        out.writeU8(audio->channelCount);
        out.writeU32(audio->frameCount);
        out.writeU32(static_cast<std::uint32_t>(audio->encodedData.size()));
        out.writeBytes(audio->encodedData);
        return std::move(out).take();
    }
    if (const auto* chunk = message.getIf<VideoFrameChunk>()) {
        checkChunkForWriting(*chunk);
        ByteWriter out(videoChunkHeaderLength + chunk->encodedData.size());
        out.writeU8(rawValue(PayloadType::videoChunk));
        writeChunkFields(out, *chunk);
        return std::move(out).take();
    }
    // Laid out as the type byte, a 4-byte surface identifier, then the stream configuration JSON,
    // which has the same length limit as control JSON.
    if (const auto* configuration = message.getIf<SurfaceVideoConfiguration>()) {
        const std::string json = encodeJson(configuration->configuration);
        if (json.size() > maximumControlJsonLength) {
            throw withActual(Code::controlPayloadTooLarge, signedSize(json.size()));
        }
        ByteWriter out(surfaceConfigurationHeaderLength + json.size());
        out.writeU8(rawValue(PayloadType::surfaceVideoConfiguration));
        out.writeU32(configuration->surfaceIdentifier);
        out.writeBytes(textBytes(json));
        return std::move(out).take();
    }
    // Only the surface chunk alternative is left at this point. Any other alternative that reaches
    // here makes `std::get` throw `std::bad_variant_access`.
    const auto& surfaceChunk = std::get<SurfaceVideoChunk>(message.payload);
    checkChunkForWriting(surfaceChunk.chunk);
    ByteWriter out(surfaceChunkHeaderLength + surfaceChunk.chunk.encodedData.size());
    out.writeU8(rawValue(PayloadType::surfaceVideoChunk));
    out.writeU32(surfaceChunk.surfaceIdentifier);
    writeChunkFields(out, surfaceChunk.chunk);
    return std::move(out).take();
}

// The length word counts only the payload, not itself. A 14-byte empty video payload becomes a
// length word of 14 followed by the 14 bytes, 18 bytes in all.
std::vector<std::uint8_t> FrameCodec::frameRecord(std::span<const std::uint8_t> payload) {
    if (payload.size() > maxPayloadLength) {
        throw CodecError::payloadTooLarge(payload.size());
    }
    ByteWriter out(4 + payload.size());
    out.writeU32(static_cast<std::uint32_t>(payload.size()));
    out.writeBytes(payload);
    return std::move(out).take();
}

std::vector<std::uint8_t> FrameCodec::encode(const WireMessage& message, bool usesCompactControlEncoding,
                                             const std::shared_ptr<HandshakeEnvelopeContext>& envelope) {
    return frameRecord(encodePayload(message, usesCompactControlEncoding, envelope));
}

// `n` includes the type byte, which is why it is compared directly against header lengths that
// also count it. Each size check runs before the body reader does, so oversized bodies are refused
// without being read.
WireMessage FrameCodec::decodePayload(std::span<const std::uint8_t> payload,
                                      bool acceptsCompactControlPayloads,
                                      const std::shared_ptr<HandshakeEnvelopeContext>& envelope) {
    const std::size_t n = payload.size();
    if (n == 0) {
        throw CodecError(Code::emptyPayload);
    }
    const auto type = payloadType(payload[0]);
    if (!type) {
        throw CodecError::unknownPayloadType(payload[0]);
    }
    const auto body = payload.subspan(1);
    switch (*type) {
        case PayloadType::control:
            return decodeControl(body, envelope);
        case PayloadType::video:
            // A body shorter than the header reports `videoPayloadTooLarge` with actual 0 rather
            // than a truncation. With n = 14, the data length is 0, and that is accepted.
            if (n < videoHeaderLength || n - videoHeaderLength > maximumVideoDataLength) {
                throw withActual(Code::videoPayloadTooLarge,
                                 n < videoHeaderLength ? 0 : signedSize(n - videoHeaderLength));
            }
            return readVideoBody(body);
        case PayloadType::audio:
            if (n < audioHeaderLength) {
                throw CodecError(Code::truncatedAudioHeader);
            }
            return readAudioBody(body);
        case PayloadType::videoChunk:
            if (n < videoChunkHeaderLength || n - videoChunkHeaderLength > maximumVideoChunkDataLength) {
                throw withActual(Code::videoChunkPayloadTooLarge,
                                 n < videoChunkHeaderLength ? 0 : signedSize(n - videoChunkHeaderLength));
            }
            return readChunkBody(body);
        case PayloadType::compactControl: {
            // The first body byte, when there is one, is kept so that any failure can name the
            // compact kind. Any `std::exception` from the decoder is turned into one error code.
            const std::optional<std::uint8_t> firstByte =
                body.empty() ? std::nullopt : std::optional<std::uint8_t>(body[0]);
            if (!acceptsCompactControlPayloads) {
                throw CodecError::invalidCompactControlPayload(firstByte);
            }
            try {
                return CompactControlCoding::decode(body);
            } catch (const std::exception&) {
                throw CodecError::invalidCompactControlPayload(firstByte);
            }
        }
        case PayloadType::surfaceVideoConfiguration: {
            // At least one JSON byte must follow the surface identifier. `json` starts after the
            // type byte and the 4-byte identifier, which is what offset 5 skips.
            if (n < surfaceConfigurationHeaderLength + 1) {
                throw CodecError(Code::invalidSurfaceVideo);
            }
            const auto json = payload.subspan(surfaceConfigurationHeaderLength);
            if (json.size() > maximumControlJsonLength) {
                throw withActual(Code::controlPayloadTooLarge, signedSize(json.size()));
            }
            ByteReader in(body);
            const std::uint32_t surface = in.readU32();
            auto configuration = decodeJson<control_message::StreamConfig>(json);
            return SurfaceVideoConfiguration(surface, std::move(configuration));
        }
        case PayloadType::surfaceVideoChunk: {
            if (n < surfaceChunkHeaderLength || n - surfaceChunkHeaderLength > maximumVideoChunkDataLength) {
                throw withActual(Code::videoChunkPayloadTooLarge,
                                 n < surfaceChunkHeaderLength ? 0 : signedSize(n - surfaceChunkHeaderLength));
            }
            ByteReader in(body);
            const std::uint32_t surface = in.readU32();
            // Offset 5 skips the type byte and the surface identifier, leaving exactly the chunk
            // fields. Because the chunk is parsed before the identifier is checked, a chunk error
            // takes precedence over a zero surface.
            auto chunk = readChunkBody(payload.subspan(surfaceConfigurationHeaderLength));
            if (surface == 0) {
                throwInvalidSurfaceVideo();
            }
            return SurfaceVideoChunk(surface, std::move(chunk));
        }
    }
    // Reached only when the type holds a value that no case handles.
    throw CodecError::unknownPayloadType(payload[0]);
}

// Runs HKDF-SHA256 with an empty salt and info made of the label, a zero byte and the direction
// value plus one. The two directions therefore get different IVs from the same key, and their
// nonces never collide.
std::array<std::uint8_t, FrameCodec::nonceIVLength> FrameCodec::nonceIV(std::span<const std::uint8_t> key,
                                                                        RecordDirection direction) {
    const auto label = ProtocolIdentifiers::TCP::recordNonceLabel;
    ByteWriter info(label.size() + 2);
    info.writeText(label);
    info.writeU8(0);
    info.writeU8(static_cast<std::uint8_t>(rawValue(direction) + 1));
    const auto derived = platform::HkdfSha256::deriveKey(key, {}, info.view(), nonceIVLength);
    std::array<std::uint8_t, nonceIVLength> iv{};
    std::copy(derived.view().begin(), derived.view().end(), iv.begin());
    return iv;
}

std::array<std::uint8_t, FrameCodec::nonceIVLength> FrameCodec::recordNonce(std::span<const std::uint8_t> iv,
                                                                            std::uint64_t sequence) {
    // Fills bytes 4 through 11 of the IV by XOR with the sequence, most significant byte first.
    // Sequence 1 flips only the low bit of byte 11, so each sequence yields a distinct nonce under
    // one IV.
    if (iv.size() != nonceIVLength) {
        throw CodecError(Code::ciphertextMalformed);
    }
    std::array<std::uint8_t, nonceIVLength> nonce{};
    std::copy(iv.begin(), iv.end(), nonce.begin());
    for (std::size_t index = 0; index < 8; ++index) {
        nonce[4 + index] ^= static_cast<std::uint8_t>(sequence >> (56 - 8 * index));
    }
    return nonce;
}

// Binds the label, the direction, the sequence and the record's length word into the tag. A record
// that is replayed, reordered, sent back the other way or given a different length fails to open.
std::array<std::uint8_t, 40> FrameCodec::associatedData(RecordDirection direction, std::uint64_t sequence,
                                                        std::uint32_t sealedLength) {
    ByteWriter out(40);
    out.writeText(ProtocolIdentifiers::TCP::recordFrameLabel);
    out.writeU8(0);
    out.writeU8(static_cast<std::uint8_t>(rawValue(direction) + 1));
    out.writeU64(sequence);
    out.writeU32(sealedLength);
    std::array<std::uint8_t, 40> data{};
    std::copy(out.view().begin(), out.view().end(), data.begin());
    return data;
}

// Encoder

FrameCodec::Encoder::Encoder(platform::SecureBytes encryptionKey, RecordDirection direction) {
    // Delegates to `setEncryptionKey`, so an encoder built this way is already keyed and cannot be
    // keyed again.
    setEncryptionKey(std::move(encryptionKey), direction);
}

void FrameCodec::Encoder::setHandshakeEnvelope(std::shared_ptr<HandshakeEnvelopeContext> context) {
    handshakeEnvelope_ = std::move(context);
}

void FrameCodec::Encoder::setEncryptionKey(platform::SecureBytes key, RecordDirection direction) {
    // A key can be installed only once per encoder, which keeps a second key from restarting the
    // sequence at 0 under new or repeated nonces.
    if (encryptionKey_) {
        throw CodecError(Code::encryptionKeyAlreadyInstalled);
    }
    // Members are assigned only after the key check and IV derivation succeed. Clearing the
    // envelope ends the sealed hello exchange once record keys take over.
    key = checkedKey(std::move(key));
    nonceIV_ = nonceIV(key.view(), direction);
    encryptionKey_ = std::move(key);
    direction_ = direction;
    nextSequence_ = 0;
    handshakeEnvelope_.reset();
}

std::vector<std::uint8_t> FrameCodec::Encoder::encode(const WireMessage& message) {
    // Messages sent through the encoder are always JSON control, never compact. The envelope is
    // used only while it is set.
    return protect(FrameCodec::encode(message, false, handshakeEnvelope_));
}

std::vector<std::uint8_t> FrameCodec::Encoder::protect(std::span<const std::uint8_t> record) {
    // Before keying, the payload is inspected. A record of at least 6 bytes, meaning the length
    // word, the type byte and one JSON byte, is copied out unchanged only if it is handshake
    // control. Anything else throws, naming the kind when one could be read.
    if (!encryptionKey_ || !direction_ || !nonceIV_) {
        const auto payload = recordPayload(record);
        std::optional<ControlMessageKind> kind;
        if (record.size() >= 6 && payload[0] == rawValue(PayloadType::control)) {
            kind = probeKind(payload.subspan(1));
            if (kind && isHandshakeControl(*kind)) {
                return {record.begin(), record.end()};
            }
        }
        throw CodecError::encryptionRequired(kind);
    }
    // Checked before anything is sealed, so the largest sequence is never sent.
    if (nextSequence_ == lastSequence) {
        throw CodecError(Code::sequenceExhausted);
    }
    const auto payload = recordPayload(record);
    // Only the payload is resealed: the clear length word is replaced by the sealed length, which
    // adds `encryptedRecordOverhead` for the sequence and tag and must still fit the maximum.
    const std::uint64_t sealedLength = payload.size() + encryptedRecordOverhead;
    if (sealedLength > maxPayloadLength) {
        throw CodecError::payloadTooLarge(sealedLength);
    }
    const auto length = static_cast<std::uint32_t>(sealedLength);
    const auto data = associatedData(*direction_, nextSequence_, length);
    const auto nonce = recordNonce(*nonceIV_, nextSequence_);

    // Laid out as the 4-byte length, the 8-byte sequence, the ciphertext, then the tag. The
    // 12-byte header is written first, and `seal` fills the rest in place.
    std::vector<std::uint8_t> sealed(4 + sealedLength);
    ByteWriter header(12);
    header.writeU32(length);
    header.writeU64(nextSequence_);
    std::copy(header.view().begin(), header.view().end(), sealed.begin());
    const std::span<std::uint8_t> out(sealed);
    platform::ChaChaPoly::seal(encryptionKey_->view(), nonce, payload, data, out.subspan(12, payload.size()),
                               out.subspan(12 + payload.size(), tagLength));
    // Advanced only after sealing succeeds, so a throw leaves the sequence unspent.
    ++nextSequence_;
    return sealed;
}

// Decoder

FrameCodec::Decoder::Decoder(std::uint32_t maximumPayloadLength)
    : maximumPayloadLength_(std::min(maximumPayloadLength, maxPayloadLength)) {}

FrameCodec::Decoder::Decoder(platform::SecureBytes decryptionKey, RecordDirection direction,
                             std::uint32_t maximumPayloadLength)
    : Decoder(maximumPayloadLength) {
    setDecryptionKey(std::move(decryptionKey), direction);
}

void FrameCodec::Decoder::setDecryptionKey(platform::SecureBytes key, RecordDirection direction) {
    // This has no already-installed guard: calling it again replaces the key and restarts the
    // expected sequence at 0. The envelope is dropped, the same way as on the encoder.
    key = checkedKey(std::move(key));
    nonceIV_ = nonceIV(key.view(), direction);
    decryptionKey_ = std::move(key);
    direction_ = direction;
    expectedSequence_ = 0;
    handshakeEnvelope_.reset();
}

void FrameCodec::Decoder::setHandshakeEnvelope(std::shared_ptr<HandshakeEnvelopeContext> context) {
    handshakeEnvelope_ = std::move(context);
}

void FrameCodec::Decoder::setMaximumPayloadLength(std::uint32_t maximum) noexcept {
    maximumPayloadLength_ = std::min(maximum, maxPayloadLength);
}

// Bytes before `readOffset_` have already been consumed. They are removed here, on the next
// append, rather than in `next`, so `next` only moves the offset and the spans it takes stay
// valid. Empty input returns before this cleanup.
void FrameCodec::Decoder::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    if (readOffset_ > 0) {
        if (readOffset_ >= buffer_.size()) {
            buffer_.clear();
        } else {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(readOffset_));
        }
        readOffset_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> FrameCodec::Decoder::open(std::span<const std::uint8_t> body,
                                                    std::uint32_t length) {
    // The body must hold at least the sequence and the tag, so the ciphertext length computed
    // below cannot underflow.
    if (body.size() < static_cast<std::size_t>(encryptedRecordOverhead)) {
        throw CodecError(Code::ciphertextMalformed);
    }
    ByteReader in(body);
    const std::uint64_t sequence = in.readU64();
    // The sequence must be exactly the expected one. A replayed, skipped or reordered record
    // throws before any decryption is tried.
    if (sequence != expectedSequence_) {
        throw CodecError::unexpectedSequence(expectedSequence_, sequence);
    }
    const auto nonce = recordNonce(*nonceIV_, sequence);
    const auto ciphertext = body.subspan(sequenceLength, body.size() - sequenceLength - tagLength);
    const auto tag = body.subspan(body.size() - tagLength);
    const auto data = associatedData(*direction_, sequence, length);
    std::vector<std::uint8_t> payload(ciphertext.size());
    try {
        platform::ChaChaPoly::open(decryptionKey_->view(), nonce, ciphertext, tag, data, payload);
    } catch (const platform::CryptoError&) {
        throw CodecError(Code::decryptionFailed);
    }
    // Checked after authentication, so a forged record with the largest sequence reports
    // `decryptionFailed` instead.
    if (sequence == lastSequence) {
        throw CodecError(Code::sequenceExhausted);
    }
    // Advanced only after a successful open, so a record that fails leaves the expected sequence
    // where it was.
    expectedSequence_ = sequence + 1;
    return payload;
}

std::optional<WireMessage> FrameCodec::Decoder::next() {
    // Returns none until the whole record is buffered. The declared length is checked as soon as
    // its 4 bytes arrive, so an oversized record is refused without waiting for its body. When
    // keyed, the limit applies to the sealed length.
    if (pendingByteCount() < 4) {
        return std::nullopt;
    }
    ByteReader lengthReader(std::span<const std::uint8_t>(buffer_).subspan(readOffset_, 4));
    const std::uint32_t length = lengthReader.readU32();
    if (length > maximumPayloadLength_) {
        throw CodecError::payloadTooLarge(length);
    }
    if (pendingByteCount() - 4 < length) {
        return std::nullopt;
    }
    const auto body = std::span<const std::uint8_t>(buffer_).subspan(readOffset_ + 4, length);
    // The offset moves past the record before it is decoded, so a record that throws is consumed
    // and the next call starts at the following record.
    readOffset_ += 4 + std::size_t{length};

    std::optional<WireMessage> message;
    // Opens the record only when a key, a direction and an IV are all present. Otherwise the body
    // is decoded as a clear payload.
    if (decryptionKey_ && direction_ && nonceIV_) {
        const auto payload = open(body, length);
        message.emplace(decodePayload(payload, acceptsCompactControlPayloads_, handshakeEnvelope_));
    } else {
        message.emplace(decodePayload(body, acceptsCompactControlPayloads_, handshakeEnvelope_));
    }
    // Direction is known only after a key is installed, so clear records are not checked against
    // it here.
    if (direction_) {
        if (const auto* control = message->getIf<ControlMessage>();
            control && !control->isAllowed(*direction_)) {
            throw CodecError::invalidControlDirection(control->kind(), *direction_);
        }
    }
    return message;
}

// Drains every complete record now buffered and leaves any partial one for later bytes. If a
// record throws, the messages already collected in this call are not returned, but their bytes
// stay consumed.
std::vector<WireMessage> FrameCodec::Decoder::feed(std::span<const std::uint8_t> bytes) {
    append(bytes);
    std::vector<WireMessage> messages;
    while (auto message = next()) {
        messages.push_back(std::move(*message));
    }
    return messages;
}

}  // namespace olvista
