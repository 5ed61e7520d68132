/*
 * Tests FrameCodec, which writes wire messages as records: a four-byte big-endian length, then a
 * payload whose first byte names one of seven payload types. An incremental Decoder reads them
 * back. The tests cover the raw values of directions and types, round trips of every type, the
 * order in which the decoder's checks refuse malformed payloads, the limits the encoder enforces,
 * and how the decoder buffers partial input, keeps its place after an error and caps its maximum
 * length. Builder helpers write one field at a time through ByteWriter so a case can break exactly
 * one field. decodeOne wraps a payload with record() and reads one message.
 */
#include <gtest/gtest.h>

#include "olvista/core/DecodingError.hpp"
#include "olvista/framed/FrameCodec.hpp"
#include "olvista/messages/ControlMessageValidationError.hpp"
#include "tests/olvista/framed/FramedTestSupport.hpp"

// Designated initialisers leave the fields a case does not care about at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace olvista {
namespace {

using namespace framedtest;
using Code = CodecError::Code;
using control_message::StreamConfig;
using control_message::VideoCodec;

// Directions are raw 0 and 1. Any other byte, including 2 and 255, maps to nullopt rather than a
// direction.
TEST(FrameCodecTest, RecordDirectionsAndTheirRawValues) {
    using Direction = FrameCodec::RecordDirection;
    EXPECT_EQ(FrameCodec::allRecordDirections,
              (std::array{Direction::clientToHost, Direction::hostToClient}));
    EXPECT_EQ(rawValue(Direction::clientToHost), 0);
    EXPECT_EQ(rawValue(Direction::hostToClient), 1);
    EXPECT_EQ(FrameCodec::recordDirection(0), Direction::clientToHost);
    EXPECT_EQ(FrameCodec::recordDirection(1), Direction::hostToClient);
    EXPECT_EQ(FrameCodec::recordDirection(2), std::nullopt);
    EXPECT_EQ(FrameCodec::recordDirection(255), std::nullopt);
}

// Only raw bytes 1 through 7 are payload types, and each maps back to its own raw value.
TEST(FrameCodecTest, PayloadTypesAreOneToSeven) {
    EXPECT_EQ(FrameCodec::payloadType(0), std::nullopt);
    EXPECT_EQ(FrameCodec::payloadType(8), std::nullopt);
    for (std::uint8_t raw = 1; raw <= 7; ++raw) {
        ASSERT_TRUE(FrameCodec::payloadType(raw).has_value());
        EXPECT_EQ(rawValue(*FrameCodec::payloadType(raw)), raw);
    }
    // A sealed record of the largest video frame exactly fills the maximum payload. The 14 bytes
    // are the video header that videoPayload writes: type 1, timestamp 8, flags 1, count 4.
    EXPECT_EQ(FrameCodec::maxPayloadLength - FrameCodec::encryptedRecordOverhead,
              14 + FrameCodec::maximumVideoDataLength);
}

TEST(FrameCodecTest, HandshakeKindsAreExactlyTheSeven) {
    std::vector<ControlMessageKind> handshake;
    for (const auto kind : allControlMessageKinds()) {
        if (FrameCodec::isHandshakeControl(kind)) {
            handshake.push_back(kind);
        }
    }
    using K = ControlMessageKind;
    EXPECT_EQ(handshake,
              (std::vector{K::hello, K::helloAck, K::authenticationChallenge, K::authenticationResponse,
                           K::authenticationResult, K::close, K::closeAck}));
}

StreamConfig alphaConfiguration() {
    return {.codec = VideoCodec::hevcWithAlpha,
            .width = 640,
            .height = 480,
            .framesPerSecond = 30,
            .displayIdentifier = "window-7",
            .formatDescriptionData = Bytes{1, 2, 3}};
}

VideoFrameChunk chunk(std::uint32_t total, std::uint32_t offset, std::size_t count) {
    return {.presentationTimestamp = 77,
            .isKeyframe = true,
            .totalByteCount = total,
            .byteOffset = offset,
            .encodedData = Bytes(count, 0xC5)};
}

// The data length is channels × frames × 2 bytes of 16-bit samples. For example, audio(2, 8192)
// gives 32'768 bytes.
AudioFramePayload audio(std::uint8_t channels, std::uint32_t frames) {
    return {.presentationTimestamp = 9,
            .sequenceNumber = 4,
            .sampleRate = 48000,
            .channelCount = channels,
            .frameCount = frames,
            .encodedData = Bytes(std::size_t{channels} * frames * 2, 0x3A)};
}

// Each message is encoded without a key. Byte 4, just after the length, must be its type, and a
// fresh decoder must return the message unchanged with nothing left pending.
TEST(FrameCodecTest, EveryPayloadTypeRoundTrips) {
    struct Case {
        WireMessage message;
        bool compact;
        FrameCodec::PayloadType type;
    };
    using T = FrameCodec::PayloadType;
    const std::vector<Case> cases{
        {ping(42), false, T::control},
        {VideoFramePayload{.presentationTimestamp = UINT64_MAX, .isKeyframe = true, .encodedData = {1, 2, 3}},
         false, T::video},
        {VideoFramePayload{.presentationTimestamp = 1, .isKeyframe = false, .encodedData = {}}, false,
         T::video},
        {audio(2, 8192), false, T::audio},
        {chunk(100, 90, 10), false, T::videoChunk},
        {mouseMove(10.5, -3), true, T::compactControl},
        {SurfaceVideoConfiguration(7, alphaConfiguration()), false, T::surfaceVideoConfiguration},
        {SurfaceVideoChunk(9, chunk(262'144, 0, 262'144)), false, T::surfaceVideoChunk},
    };
    for (const auto& [message, compact, type] : cases) {
        const Bytes bytes = FrameCodec::encode(message, compact, nullptr);
        ASSERT_GE(bytes.size(), 5u);
        EXPECT_EQ(bytes[4], rawValue(type));
        FrameCodec::Decoder decoder(FrameCodec::maxPayloadLength);
        const auto decoded = decoder.feed(bytes);
        ASSERT_EQ(decoded.size(), 1u) << int(rawValue(type));
        EXPECT_EQ(decoded[0], message) << int(rawValue(type));
        EXPECT_EQ(decoder.pendingByteCount(), 0u);
    }
}

// The sealing encoder's output still decodes after compact payloads are disabled, which shows it
// wrote the mouse move in a non-compact form. The unsealed encode above shows the same message
// could be compact.
TEST(FrameCodecTest, TheEncoderNeverWritesCompactPayloads) {
    FrameCodec::Encoder encoder;
    // Before a key an input event may not leave, so look at the payload the encoder would build.
    const Bytes compact = FrameCodec::encode(mouseMove(1, 2), true, nullptr);
    EXPECT_EQ(compact[4], rawValue(FrameCodec::PayloadType::compactControl));
    // Encoder and decoder share the same 32-byte key and direction; the decoder below must match
    // both to open the record.
    encoder.setEncryptionKey(platform::SecureBytes(Bytes(32, 1)), FrameCodec::RecordDirection::clientToHost);
    const Bytes sealed = encoder.encode(mouseMove(1, 2));
    FrameCodec::Decoder decoder(platform::SecureBytes(Bytes(32, 1)),
                                FrameCodec::RecordDirection::clientToHost, FrameCodec::maxPayloadLength);
    decoder.disableCompactControlPayloads();
    const auto decoded = decoder.feed(sealed);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0], WireMessage(mouseMove(1, 2)));
}

// Payload builders that let a test break one field at a time.
Bytes videoPayload(std::uint32_t declared, std::size_t count, std::uint8_t flags = 1) {
    ByteWriter out;
    out.writeU8(2);
    out.writeU64(5);
    out.writeU8(flags);
    out.writeU32(declared);
    out.writeBytes(Bytes(count, 0xAB));
    return std::move(out).take();
}

// Audio layout: type 3, two u64 fields, u32 sample rate, u8 channels, u32 frames, u32 declared
// count, then data. That is a 30-byte header, so the 20-byte case below is truncated.
Bytes audioPayload(std::uint32_t rate, std::uint8_t channels, std::uint32_t frames, std::uint32_t declared,
                   std::size_t count) {
    ByteWriter out;
    out.writeU8(3);
    out.writeU64(1);
    out.writeU64(2);
    out.writeU32(rate);
    out.writeU8(channels);
    out.writeU32(frames);
    out.writeU32(declared);
    out.writeBytes(Bytes(count, 0x11));
    return std::move(out).take();
}

// Chunk fields without a type byte: u64, u8 flags, u32 total, u32 offset, u32 declared count, then
// data. These 21 bytes are shared by plain and surface chunks.
Bytes chunkFields(std::uint32_t total, std::uint32_t offset, std::uint32_t declared, std::size_t count) {
    ByteWriter out;
    out.writeU64(3);
    out.writeU8(0);
    out.writeU32(total);
    out.writeU32(offset);
    out.writeU32(declared);
    out.writeBytes(Bytes(count, 0x22));
    return std::move(out).take();
}

Bytes chunkPayload(std::uint32_t total, std::uint32_t offset, std::uint32_t declared, std::size_t count) {
    // Braces make this one byte of value 4, the chunk type, not four bytes.
    Bytes payload{4};
    const Bytes fields = chunkFields(total, offset, declared, count);
    payload.insert(payload.end(), fields.begin(), fields.end());
    return payload;
}

// Surface chunk: type 7, a u32 surface id, then the plain chunk fields. The header is 26 bytes, so
// the 25-byte case is short.
Bytes surfaceChunkPayload(std::uint32_t surface, const Bytes& fields) {
    ByteWriter out;
    out.writeU8(7);
    out.writeU32(surface);
    out.writeBytes(fields);
    return std::move(out).take();
}

// Surface configuration: type 6, a u32 surface id, then the configuration as JSON text.
Bytes surfaceConfigurationPayload(std::uint32_t surface, const std::string& json) {
    ByteWriter out;
    out.writeU8(6);
    out.writeU32(surface);
    out.writeText(json);
    return std::move(out).take();
}

// Control payload: type byte 1 followed by raw JSON text, with no length field of its own.
Bytes controlPayload(const std::string& json) {
    Bytes payload{1};
    payload.insert(payload.end(), json.begin(), json.end());
    return payload;
}

// Builds an expected error that also records the offending size, for errors whose constructor does
// not take one.
CodecError withActual(Code code, std::int64_t actual) {
    CodecError error(code);
    error.actual = actual;
    return error;
}

// Uses the largest maximum, so only the payload's own checks can fail. A payload that yields no
// message throws logic_error so the case fails loudly.
WireMessage decodeOne(const Bytes& payload) {
    FrameCodec::Decoder decoder(FrameCodec::maxPayloadLength);
    decoder.append(record(payload));
    auto message = decoder.next();
    if (!message) {
        throw std::logic_error("no record");
    }
    return std::move(*message);
}

// Each case breaks a payload so that an earlier check fires where a later one also could, which
// pins down the check order. Surface configurations are encoded from the same alpha configuration,
// and h264 is the variant refused for surfaces.
TEST(FrameCodecTest, DecodingErrorsInTheirCheckOrder) {
    const std::string h264 = encodeJson([] {
        auto configuration = alphaConfiguration();
        configuration.codec = VideoCodec::h264;
        configuration.formatDescriptionData.reset();
        return configuration;
    }());
    struct Case {
        const char* name;
        Bytes payload;
        CodecError expected;
    };
    const std::vector<Case> cases{
        {"empty payload", {}, codecError(Code::emptyPayload)},
        {"type 0", {0}, CodecError::unknownPayloadType(0)},
        {"type 8", {8, 1, 2}, CodecError::unknownPayloadType(8)},
        // Short video payloads are refused by the length check before any header is read.
        {"video type byte only", {2}, withActual(Code::videoPayloadTooLarge, 0)},
        {"10-byte video", Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, withActual(Code::videoPayloadTooLarge, 0)},
        {"video count above data", videoPayload(6, 5), CodecError::mismatchedVideoLength(6, 5)},
        {"video count below data", videoPayload(0, 1), CodecError::mismatchedVideoLength(0, 1)},
        {"20-byte audio", Bytes(20, 3), codecError(Code::truncatedAudioHeader)},
        {"audio data too large before its count", audioPayload(48000, 2, 8192, 7, 32'769),
         CodecError::audioPayloadTooLarge(32'769)},
        {"audio count mismatch", audioPayload(48000, 1, 2, 5, 4), CodecError::mismatchedAudioLength(5, 4)},
        {"audio at 44.1 kHz", audioPayload(44100, 1, 2, 4, 4), codecError(Code::invalidAudioPayload)},
        {"audio with 3 channels", audioPayload(48000, 3, 2, 12, 12), codecError(Code::invalidAudioPayload)},
        {"audio with 8193 frames", audioPayload(48000, 1, 8193, 2, 2), codecError(Code::invalidAudioPayload)},
        {"audio with no frames", audioPayload(48000, 1, 0, 0, 0), codecError(Code::invalidAudioPayload)},
        {"audio data not two bytes per sample", audioPayload(48000, 2, 2, 4, 4),
         codecError(Code::invalidAudioPayload)},
        {"21-byte chunk", Bytes(21, 4), withActual(Code::videoChunkPayloadTooLarge, 0)},
        {"chunk data too large before its count", chunkPayload(300'000, 0, 1, 262'145),
         withActual(Code::videoChunkPayloadTooLarge, 262'145)},
        {"chunk count mismatch before its range", chunkPayload(0, 0, 3, 2),
         CodecError::mismatchedVideoChunkLength(3, 2)},
        {"chunk total 0", chunkPayload(0, 0, 2, 2), codecError(Code::invalidVideoChunkRange)},
        {"chunk total above 64 MiB", chunkPayload(67'108'865, 0, 2, 2),
         codecError(Code::invalidVideoChunkRange)},
        {"chunk beyond its total", chunkPayload(10, 9, 2, 2), codecError(Code::invalidVideoChunkRange)},
        {"empty compact body", {5}, CodecError::invalidCompactControlPayload(std::nullopt)},
        {"unknown compact kind", {5, 0xEE, 1}, CodecError::invalidCompactControlPayload(0xEE)},
        {"control JSON too large", controlPayload(std::string(4'194'305, ' ')),
         CodecError::controlPayloadTooLarge(4'194'305)},
        {"5-byte surface configuration", {6, 0, 0, 0, 7}, codecError(Code::invalidSurfaceVideo)},
        {"surface configuration JSON too large", surfaceConfigurationPayload(7, std::string(4'194'305, ' ')),
         CodecError::controlPayloadTooLarge(4'194'305)},
        {"surface configuration for surface 0",
         surfaceConfigurationPayload(0, encodeJson(alphaConfiguration())),
         codecError(Code::invalidSurfaceVideo)},
        {"surface configuration for h264", surfaceConfigurationPayload(7, h264),
         codecError(Code::invalidSurfaceVideo)},
        {"25-byte surface chunk", Bytes(25, 7), withActual(Code::videoChunkPayloadTooLarge, 0)},
        {"surface chunk range before its surface", surfaceChunkPayload(0, chunkFields(1, 1, 1, 1)),
         codecError(Code::invalidVideoChunkRange)},
        {"surface chunk for surface 0", surfaceChunkPayload(0, chunkFields(1, 0, 1, 1)),
         codecError(Code::invalidSurfaceVideo)},
    };
    for (const auto& [name, payload, expected] : cases) {
        expectCodecError(
            expected, [&, &payload = payload] { decodeOne(payload); }, name);
    }
}

// Malformed JSON and JSON of the wrong shape surface as DecodingError from the message layer, and
// the control-message wire check raises its own error type. The codec does not wrap either into a
// CodecError.
TEST(FrameCodecTest, ErrorsOfTheMessageLayerPassThrough) {
    EXPECT_THROW(decodeOne(controlPayload("{not json")), DecodingError);
    EXPECT_THROW(decodeOne(surfaceConfigurationPayload(7, "[]")), DecodingError);
    // A challenge nonce must be 32 bytes on the wire.
    const std::string shortChallenge =
        R"({"data":{"nonce":"AAAAAAAAAAAAAAAAAAAAAA=="},"type":"authenticationChallenge"})";
    try {
        decodeOne(controlPayload(shortChallenge));
        ADD_FAILURE() << "expected the wire check's error";
    } catch (const ControlMessageValidationError& error) {
        EXPECT_EQ(error.code, ControlMessageValidationError::Code::invalidAuthenticationValueLength);
    }
}

// 0xFE has every flag bit set except bit zero, so the frame is not a keyframe. A declared count of
// 0 with no data is a valid empty frame.
TEST(FrameCodecTest, OnlyBitZeroOfTheFlagsMarksAKeyframe) {
    const auto nonKey = decodeOne(videoPayload(3, 3, 0xFE));
    ASSERT_NE(nonKey.getIf<VideoFramePayload>(), nullptr);
    EXPECT_FALSE(nonKey.getIf<VideoFramePayload>()->isKeyframe);
    const auto key = decodeOne(videoPayload(0, 0, 0xFF));
    EXPECT_TRUE(key.getIf<VideoFramePayload>()->isKeyframe);
    EXPECT_TRUE(key.getIf<VideoFramePayload>()->encodedData.empty());
}

// A decoder accepts compact payloads until they are disabled. After that, a compact record is
// refused with an error that carries bytes[5], the compact kind byte after the type.
TEST(FrameCodecTest, CompactPayloadsStopForGoodOnceDisabled) {
    const Bytes bytes = FrameCodec::encode(mouseMove(1, 2), true, nullptr);
    FrameCodec::Decoder decoder(FrameCodec::maxPayloadLength);
    EXPECT_TRUE(decoder.acceptsCompactControlPayloads());
    decoder.disableCompactControlPayloads();
    EXPECT_FALSE(decoder.acceptsCompactControlPayloads());
    expectCodecError(CodecError::invalidCompactControlPayload(bytes[5]), [&] { decoder.feed(bytes); });
}

// The encoder refuses what the decoder would refuse, but reports chunk range faults as
// videoChunkPayloadTooLarge with the data count. For example, offset 9 plus 2 bytes past a total
// of 10 gives size 2, and total 0 gives size 1.
TEST(FrameCodecTest, EncodingRefusesWhatTheReaderWouldRefuse) {
    expectCodecError(CodecError::videoChunkPayloadTooLarge(2),
                     [] { FrameCodec::encode(chunk(10, 9, 2), false, nullptr); });
    expectCodecError(CodecError::videoChunkPayloadTooLarge(1),
                     [] { FrameCodec::encode(chunk(0, 0, 1), false, nullptr); });
    expectCodecError(CodecError::videoChunkPayloadTooLarge(262'145),
                     [] { FrameCodec::encode(chunk(67'108'864, 0, 262'145), false, nullptr); });
    expectCodecError(CodecError::videoChunkPayloadTooLarge(2),
                     [] { FrameCodec::encode(SurfaceVideoChunk(3, chunk(1, 0, 2)), false, nullptr); });
    auto badAudio = audio(1, 4);
    badAudio.sampleRate = 44100;
    expectCodecError(codecError(Code::invalidAudioPayload),
                     [&] { FrameCodec::encode(badAudio, false, nullptr); });
    const VideoFramePayload huge{.presentationTimestamp = 0,
                                 .isKeyframe = true,
                                 .encodedData = Bytes(FrameCodec::maximumVideoDataLength + 1)};
    expectCodecError(CodecError::videoPayloadTooLarge(FrameCodec::maximumVideoDataLength + 1),
                     [&] { FrameCodec::encode(huge, false, nullptr); });
    const VideoFramePayload largest{.presentationTimestamp = 0,
                                    .isKeyframe = true,
                                    .encodedData = Bytes(FrameCodec::maximumVideoDataLength)};
    // The plain record of the largest frame is the 4-byte length plus a 14-byte header plus the
    // data. With the check at the top, this ties encryptedRecordOverhead to 24 bytes.
    EXPECT_EQ(FrameCodec::encode(largest, false, nullptr).size(), 4u + FrameCodec::maxPayloadLength - 24);
    expectCodecError(CodecError::payloadTooLarge(FrameCodec::maxPayloadLength + 1),
                     [] { FrameCodec::frameRecord(Bytes(FrameCodec::maxPayloadLength + 1)); });
}

// The limit before authentication is 262'144. Three bytes are not yet a length. The fourth makes
// 0x00040001, or 262'145, one over the limit. The error repeats on every next() and the four
// length bytes stay pending, so the stream cannot move past them.
TEST(FrameCodecTest, AnOversizedLengthIsRefusedFromItsFourBytesAndStays) {
    FrameCodec::Decoder decoder(FrameCodec::preAuthenticationMaxPayloadLength);
    EXPECT_EQ(decoder.maximumPayloadLength(), 262'144u);
    decoder.append(Bytes{0x00, 0x04, 0x00});
    EXPECT_EQ(decoder.next(), std::nullopt);
    decoder.append(Bytes{0x01});
    for (int attempt = 0; attempt < 2; ++attempt) {
        expectCodecError(CodecError::payloadTooLarge(262'145), [&] { decoder.next(); });
        EXPECT_EQ(decoder.pendingByteCount(), 4u);
    }
    // The maximum applies from the next record and never exceeds 64 MiB.
    decoder.setMaximumPayloadLength(UINT32_MAX);
    EXPECT_EQ(decoder.maximumPayloadLength(), FrameCodec::maxPayloadLength);
    EXPECT_EQ(decoder.next(), std::nullopt);
    EXPECT_EQ(FrameCodec::Decoder(UINT32_MAX).maximumPayloadLength(), FrameCodec::maxPayloadLength);
}

// A zero length is a complete record with an empty payload. It is consumed, so nothing stays
// pending after the error.
TEST(FrameCodecTest, AZeroLengthRecordIsAnEmptyPayload) {
    FrameCodec::Decoder decoder(FrameCodec::maxPayloadLength);
    decoder.append(Bytes{0, 0, 0, 0});
    expectCodecError(codecError(Code::emptyPayload), [&] { decoder.next(); });
    EXPECT_EQ(decoder.pendingByteCount(), 0u);
}

// Concatenates records with compact encoding allowed, so the mouse move goes out as a compact
// payload.
Bytes stream(const std::vector<WireMessage>& messages) {
    Bytes bytes;
    for (const auto& message : messages) {
        const Bytes one = FrameCodec::encode(message, true, nullptr);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

// The stream is cut into three parts, with the first cut at every byte and the second at every
// seventh byte after it. Whatever the cuts, the decoded messages must equal the originals and no
// bytes may remain.
TEST(FrameCodecTest, AnySplitOfTheStreamYieldsTheSameRecords) {
    const std::vector<WireMessage> messages{ping(1),
                                            VideoFramePayload{.presentationTimestamp = 2, .encodedData = {9}},
                                            mouseMove(3, 4), chunk(5, 0, 5), audio(1, 1)};
    const Bytes bytes = stream(messages);
    for (std::size_t first = 0; first <= bytes.size(); ++first) {
        for (std::size_t second = first; second <= bytes.size(); second += 7) {
            FrameCodec::Decoder decoder(FrameCodec::maxPayloadLength);
            std::vector<WireMessage> decoded;
            for (const auto& [begin, end] : {std::pair{std::size_t{0}, first}, std::pair{first, second},
                                             std::pair{second, bytes.size()}}) {
                auto part = decoder.feed(std::span<const std::uint8_t>(bytes).subspan(begin, end - begin));
                decoded.insert(decoded.end(), part.begin(), part.end());
            }
            ASSERT_EQ(decoded, messages) << "split at " << first << " and " << second;
            ASSERT_EQ(decoder.pendingByteCount(), 0u);
        }
    }
}

// Fed one byte at a time, every byte stays pending and no message appears until the last byte
// arrives. An empty append changes nothing.
TEST(FrameCodecTest, ARecordComesOutOnlyWithItsLastByte) {
    const Bytes bytes = stream({ping(7)});
    FrameCodec::Decoder decoder(FrameCodec::maxPayloadLength);
    for (std::size_t index = 0; index + 1 < bytes.size(); ++index) {
        decoder.append(std::span<const std::uint8_t>(&bytes[index], 1));
        EXPECT_EQ(decoder.pendingByteCount(), index + 1);
        EXPECT_EQ(decoder.next(), std::nullopt);
    }
    decoder.append(Bytes{});
    EXPECT_EQ(decoder.pendingByteCount(), bytes.size() - 1);
    const auto messages = decoder.feed(std::span<const std::uint8_t>(&bytes.back(), 1));
    EXPECT_EQ(messages, std::vector<WireMessage>{ping(7)});
}

// The type-9 record between the pings makes feed throw, and the two pings it had already decoded
// are not returned. The bad record is consumed, so the next call yields ping 3.
TEST(FrameCodecTest, AFailingFeedLosesItsGoodMessagesButNotItsPlace) {
    Bytes bytes = stream({ping(1), ping(2)});
    const Bytes bad = record({9});
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    const Bytes after = stream({ping(3)});
    bytes.insert(bytes.end(), after.begin(), after.end());
    FrameCodec::Decoder decoder(FrameCodec::maxPayloadLength);
    expectCodecError(CodecError::unknownPayloadType(9), [&] { decoder.feed(bytes); });
    // The failing record was consumed; the one after it is read next.
    EXPECT_EQ(decoder.next(), std::optional<WireMessage>(ping(3)));
}

// A decoder built without a key decodes a host-sent challenge and a client input event in the same
// stream, so it applies no direction check.
TEST(FrameCodecTest, WithoutAKeyNoDirectionIsTested) {
    const auto challenge = ControlMessage::make<ControlMessageKind::authenticationChallenge>(
        control_message::AuthChallenge{Bytes(32, 1)});
    FrameCodec::Decoder decoder(FrameCodec::maxPayloadLength);
    EXPECT_EQ(decoder.feed(stream({challenge, mouseMove(1, 1)})).size(), 2u);
}

}  // namespace
}  // namespace olvista
