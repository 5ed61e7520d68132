/*
 * Tests the record layer of FrameCodec: per-direction nonce IVs and associated data, sealing with
 * ChaCha20-Poly1305 against known answers, strict sequence numbering, and the rules for keys,
 * sizes and clear-text records. An Encoder turns messages or clear records into sealed records
 * that carry a length, a sequence number and the sealed box. A Decoder fed those bytes
 * authenticates each record before it acts on the record's sequence and contents. Most tests also
 * check nextSequence or expectedSequence after a refusal, to show the failed call left the counter
 * where it was.
 */
#include <gtest/gtest.h>

#include "olvista/framed/FrameCodec.hpp"
#include "olvista/framed/HandshakeEnvelopeContext.hpp"
#include "platform/crypto/ChaChaPoly.hpp"
#include "tests/olvista/framed/FramedTestSupport.hpp"
#include "tests/olvista/framed/golden/FramedGoldenVectors.hpp"
#include "tests/support/Hex.hpp"

namespace olvista {
namespace {

using namespace framedtest;
using testsupport::fromHex;
using Code = CodecError::Code;
using Direction = FrameCodec::RecordDirection;
using platform::SecureBytes;

SecureBytes goldenKey() {
    return SecureBytes(fromHex(framedgolden::recordKey));
}

// Thirty-two bytes, so it is accepted as a key, yet different from the golden one.
SecureBytes otherKey() {
    return SecureBytes(Bytes(32, 0x5A));
}

TEST(RecordProtectionTest, NonceIVAndAssociatedDataMatchKnownAnswers) {
    const Bytes key = fromHex(framedgolden::recordKey);
    // The IV depends on both key and direction, so each side of a connection gets its own nonce
    // space under a shared key.
    const auto clientToHost = FrameCodec::nonceIV(key, Direction::clientToHost);
    const auto hostToClient = FrameCodec::nonceIV(key, Direction::hostToClient);
    EXPECT_EQ(Bytes(clientToHost.begin(), clientToHost.end()), fromHex(framedgolden::nonceIVClientToHost));
    EXPECT_EQ(Bytes(hostToClient.begin(), hostToClient.end()), fromHex(framedgolden::nonceIVHostToClient));
    // Associated data binds direction, sequence number and record length, so changing any of them
    // in the header breaks authentication.
    const auto data = FrameCodec::associatedData(Direction::hostToClient, 5, 100);
    EXPECT_EQ(Bytes(data.begin(), data.end()),
              fromHex(framedgolden::associatedDataHostToClientSequence5Length100));
}

TEST(RecordProtectionTest, SealedRecordsMatchKnownAnswersAndOpenInOrder) {
    const Bytes clear = record(fromHex(framedgolden::clearVideoPayload));
    FrameCodec::Encoder encoder(goldenKey(), Direction::hostToClient);
    // The same clear record sealed twice yields two different known answers, because the sequence
    // number feeds the nonce and the associated data.
    EXPECT_EQ(encoder.protect(clear), fromHex(framedgolden::sealedVideoHostToClientSequence0));
    EXPECT_EQ(encoder.protect(clear), fromHex(framedgolden::sealedVideoHostToClientSequence1));
    EXPECT_EQ(encoder.nextSequence(), 2u);

    FrameCodec::Decoder decoder(goldenKey(), Direction::hostToClient, FrameCodec::maxPayloadLength);
    Bytes both = fromHex(framedgolden::sealedVideoHostToClientSequence0);
    const Bytes second = fromHex(framedgolden::sealedVideoHostToClientSequence1);
    both.insert(both.end(), second.begin(), second.end());
    // Both records arrive in one buffer; the decoder splits them by their length fields and
    // returns both messages in order.
    const auto messages = decoder.feed(both);
    const WireMessage frame = VideoFramePayload{.presentationTimestamp = 0x0102030405060708,
                                                .isKeyframe = true,
                                                .encodedData = {'f', 'r', 'a', 'm', 'e'}};
    EXPECT_EQ(messages, (std::vector<WireMessage>{frame, frame}));
    EXPECT_EQ(decoder.expectedSequence(), 2u);
}

TEST(RecordProtectionTest, ReplayedOrSwappedRecordsAreRefused) {
    FrameCodec::Encoder encoder(goldenKey(), Direction::clientToHost);
    const Bytes first = encoder.encode(ping(1));
    const Bytes second = encoder.encode(ping(2));
    FrameCodec::Decoder decoder(goldenKey(), Direction::clientToHost, FrameCodec::maxPayloadLength);
    // The arguments read as expected then received: the decoder wanted 0 and saw 1, and the
    // refusal leaves it still expecting 0.
    expectCodecError(CodecError::unexpectedSequence(0, 1), [&] { decoder.feed(second); });
    EXPECT_EQ(decoder.expectedSequence(), 0u);
    EXPECT_EQ(decoder.feed(first), std::vector<WireMessage>{ping(1)});
    // Replaying record 0 after it was consumed is refused the same way, this time with 1 expected.
    expectCodecError(CodecError::unexpectedSequence(1, 0), [&] { decoder.feed(first); });
}

TEST(RecordProtectionTest, TamperingOrTheOtherDirectionFailsAuthentication) {
    FrameCodec::Encoder encoder(goldenKey(), Direction::clientToHost);
    const Bytes sealed = encoder.encode(ping(1));
    // Offset 12 is the first sealed byte after the 4-byte length and the 8-byte sequence; size
    // minus 17 is the last ciphertext byte before the 16-byte tag, and size minus 1 is the tag's
    // last byte.
    for (const std::size_t index : {std::size_t{12}, sealed.size() - 17, sealed.size() - 1}) {
        Bytes changed = sealed;
        changed[index] ^= 0x01;
        // A fresh decoder each round keeps a failure at one offset from affecting the next.
        FrameCodec::Decoder decoder(goldenKey(), Direction::clientToHost, FrameCodec::maxPayloadLength);
        expectCodecError(
            codecError(Code::decryptionFailed), [&] { decoder.feed(changed); }, std::to_string(index));
        EXPECT_EQ(decoder.expectedSequence(), 0u);
    }
    // Same key but the other direction: the IV and associated data differ, so the box does not
    // open.
    FrameCodec::Decoder otherDirection(goldenKey(), Direction::hostToClient, FrameCodec::maxPayloadLength);
    expectCodecError(codecError(Code::decryptionFailed), [&] { otherDirection.feed(sealed); });
    FrameCodec::Decoder otherKeyDecoder(otherKey(), Direction::clientToHost, FrameCodec::maxPayloadLength);
    expectCodecError(codecError(Code::decryptionFailed), [&] { otherKeyDecoder.feed(sealed); });
}

// A sealed record built by hand, for shapes the encoder never writes.
Bytes sealByHand(const SecureBytes& key, Direction direction, std::uint64_t sequence, const Bytes& payload) {
    const auto iv = FrameCodec::nonceIV(key.view(), direction);
    // The length field counts the 8-byte sequence plus the box, which is the payload plus a
    // 16-byte tag, so 8 + 16 = 24 bytes over the payload.
    const auto length = static_cast<std::uint32_t>(payload.size() + 24);
    const Bytes box = platform::ChaChaPoly::seal(key.view(), FrameCodec::recordNonce(iv, sequence), payload,
                                                 FrameCodec::associatedData(direction, sequence, length));
    ByteWriter out;
    out.writeU32(length);
    out.writeU64(sequence);
    out.writeBytes(box);
    return std::move(out).take();
}

TEST(RecordProtectionTest, SealedBodiesOfTwentyThreeAndTwentyFourBytes) {
    FrameCodec::Decoder decoder(goldenKey(), Direction::clientToHost, FrameCodec::maxPayloadLength);
    Bytes short23{0, 0, 0, 23};
    short23.resize(4 + 23);
    // A declared length of 23 is one short of the 24-byte overhead, so it is refused as malformed
    // before any decryption.
    expectCodecError(codecError(Code::ciphertextMalformed), [&] { decoder.feed(short23); });
    // Exactly the overhead opens to an empty payload, which the codec refuses.
    expectCodecError(codecError(Code::emptyPayload),
                     [&] { decoder.feed(sealByHand(goldenKey(), Direction::clientToHost, 0, {})); });
    // Only the empty-payload record counted: it authenticated and was consumed before being
    // refused, while the malformed one did not advance the sequence.
    EXPECT_EQ(decoder.expectedSequence(), 1u);
}

TEST(RecordProtectionTest, TheDecoderRefusesTheLastSequenceNumberAfterAuthenticatingIt) {
    constexpr std::uint64_t last = UINT64_MAX;
    FrameCodec::Decoder decoder(goldenKey(), Direction::clientToHost, FrameCodec::maxPayloadLength);
    decoder.setExpectedSequenceForTesting(last);
    expectCodecError(codecError(Code::sequenceExhausted), [&] {
        // The record is authenticated under the last number and then refused, so that number is
        // never accepted and the expected sequence stays put.
        decoder.feed(sealByHand(goldenKey(), Direction::clientToHost, last,
                                {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    });
    EXPECT_EQ(decoder.expectedSequence(), last);
    // A forged record with that number fails authentication first.
    Bytes forged = sealByHand(otherKey(), Direction::clientToHost, last, {2});
    expectCodecError(codecError(Code::decryptionFailed), [&] { decoder.feed(forged); });
}

TEST(RecordProtectionTest, AnEncoderAtTheLastSequenceNumberSealsNothing) {
    FrameCodec::Encoder encoder(goldenKey(), Direction::hostToClient);
    // Starting one below the limit lets the encoder seal exactly one record before it reaches
    // UINT64_MAX, a number it will not seal with.
    encoder.setNextSequenceForTesting(UINT64_MAX - 1);
    const Bytes last = encoder.encode(ping(1));
    EXPECT_EQ(encoder.nextSequence(), UINT64_MAX);
    expectCodecError(codecError(Code::sequenceExhausted), [&] { encoder.encode(ping(2)); });
    EXPECT_EQ(encoder.nextSequence(), UINT64_MAX);
    FrameCodec::Decoder decoder(goldenKey(), Direction::hostToClient, FrameCodec::maxPayloadLength);
    decoder.setExpectedSequenceForTesting(UINT64_MAX - 1);
    // The record sealed at UINT64_MAX - 1 still opens normally on a decoder set to expect it.
    EXPECT_EQ(decoder.feed(last), std::vector<WireMessage>{ping(1)});
}

TEST(RecordProtectionTest, TheClearTextGateLetsOnlyHandshakeControlOut) {
    // A default-built encoder has no key, so anything that needs sealing is refused rather than
    // sent in the clear.
    FrameCodec::Encoder encoder;
    const Bytes close = FrameCodec::encode(closeMessage(), false, nullptr);
    // A clear close record passes unchanged through both protect and encode.
    EXPECT_EQ(encoder.protect(close), close);
    EXPECT_EQ(encoder.encode(closeMessage()), close);
    // Control kinds outside the handshake are refused, and the error names the kind.
    expectCodecError(CodecError::encryptionRequired(ControlMessageKind::inputEvent),
                     [&] { encoder.encode(mouseMove(1, 2)); });
    expectCodecError(CodecError::encryptionRequired(ControlMessageKind::ping),
                     [&] { encoder.encode(ping(1)); });
    // Refusals of raw records and of media name no control kind.
    expectCodecError(CodecError::encryptionRequired(std::nullopt),
                     [&] { encoder.protect(FrameCodec::encode(mouseMove(1, 2), true, nullptr)); });
    expectCodecError(CodecError::encryptionRequired(std::nullopt), [&] {
        encoder.encode(VideoFramePayload{.presentationTimestamp = 1, .isKeyframe = true, .encodedData = {}});
    });
    expectCodecError(CodecError::encryptionRequired(std::nullopt), [&] {
        encoder.protect(record({1, '{', '}'}));
    });
    expectCodecError(CodecError::encryptionRequired(std::nullopt), [&] { encoder.protect(record({1})); });
    // None of the refusals consumed a sequence number.
    EXPECT_EQ(encoder.nextSequence(), 0u);
}

TEST(RecordProtectionTest, ARecordWhoseLengthDisagreesIsMalformedWithOrWithoutAKey) {
    FrameCodec::Encoder clear;
    FrameCodec::Encoder keyed(goldenKey(), Direction::hostToClient);
    // From the left: too short for a length field, a zero length, two bytes declared with one
    // present, and one declared with two present.
    for (const Bytes& bad :
         {Bytes{0, 0, 0}, Bytes{0, 0, 0, 0}, Bytes{0, 0, 0, 2, 1}, Bytes{0, 0, 0, 1, 1, 1}}) {
        expectCodecError(codecError(Code::ciphertextMalformed), [&] { clear.protect(bad); });
        // The length check runs whether or not a key is installed, and a keyed refusal does not
        // use up a sequence number.
        expectCodecError(codecError(Code::ciphertextMalformed), [&] { keyed.protect(bad); });
    }
    EXPECT_EQ(keyed.nextSequence(), 0u);
}

TEST(RecordProtectionTest, ASealedRecordMayNotExceedTheMaximum) {
    FrameCodec::Encoder encoder(goldenKey(), Direction::hostToClient);
    const Bytes payload(FrameCodec::maxPayloadLength - 23, 2);
    // The size check counts the sealed length, clear body plus overhead, and the test expects it
    // to land one byte over the maximum, so the payload is refused before sealing.
    expectCodecError(CodecError::payloadTooLarge(FrameCodec::maxPayloadLength + 1),
                     [&] { encoder.protect(record(payload)); });
    EXPECT_EQ(encoder.nextSequence(), 0u);
}

TEST(RecordProtectionTest, AKeyedEncoderRefusesASecondKey) {
    // Keying again would restart the sequence under the same IV and reuse nonces.
    FrameCodec::Encoder encoder;
    encoder.setEncryptionKey(goldenKey(), Direction::hostToClient);
    const Bytes first = encoder.encode(ping(1));
    expectCodecError(codecError(Code::encryptionKeyAlreadyInstalled),
                     [&] { encoder.setEncryptionKey(goldenKey(), Direction::hostToClient); });
    expectCodecError(codecError(Code::encryptionKeyAlreadyInstalled),
                     [&] { encoder.setEncryptionKey(otherKey(), Direction::clientToHost); });
    // The refused calls changed neither the sequence nor the direction.
    EXPECT_EQ(encoder.nextSequence(), 1u);
    EXPECT_EQ(encoder.direction(), Direction::hostToClient);
    // The next record continues the sequence instead of repeating number 0.
    const Bytes second = encoder.encode(ping(1));
    EXPECT_NE(second, first);
    FrameCodec::Decoder decoder(goldenKey(), Direction::hostToClient, FrameCodec::maxPayloadLength);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(decoder.feed(both).size(), 2u);

    // A key given to the constructor counts as installed too.
    FrameCodec::Encoder constructed(goldenKey(), Direction::clientToHost);
    expectCodecError(codecError(Code::encryptionKeyAlreadyInstalled),
                     [&] { constructed.setEncryptionKey(otherKey(), Direction::clientToHost); });
}

TEST(RecordProtectionTest, KeysMustBeThirtyTwoBytes) {
    FrameCodec::Encoder encoder;
    // A 16-byte key is refused with the same malformed code, and hasEncryptionKey shows that
    // nothing was installed.
    expectCodecError(codecError(Code::ciphertextMalformed),
                     [&] { encoder.setEncryptionKey(SecureBytes(Bytes(16, 1)), Direction::hostToClient); });
    EXPECT_FALSE(encoder.hasEncryptionKey());
    FrameCodec::Decoder decoder(FrameCodec::maxPayloadLength);
    // The decoder also refuses 31 bytes, one short of the required length.
    expectCodecError(codecError(Code::ciphertextMalformed),
                     [&] { decoder.setDecryptionKey(SecureBytes(Bytes(31, 1)), Direction::hostToClient); });
    EXPECT_FALSE(decoder.hasDecryptionKey());
}

TEST(RecordProtectionTest, RekeyingADecoderRestartsItsSequenceAndDropsTheEnvelope) {
    auto envelope =
        std::make_shared<HandshakeEnvelopeContext>(HandshakeEnvelopeContext::ClientLookupResolver{});
    // The smaller pre-authentication limit still admits the golden video record.
    FrameCodec::Decoder decoder(FrameCodec::preAuthenticationMaxPayloadLength);
    decoder.setHandshakeEnvelope(envelope);
    EXPECT_EQ(decoder.handshakeEnvelope(), envelope);
    decoder.setDecryptionKey(goldenKey(), Direction::hostToClient);
    // Installing a key drops the envelope the decoder held.
    EXPECT_EQ(decoder.handshakeEnvelope(), nullptr);
    EXPECT_EQ(decoder.feed(fromHex(framedgolden::sealedVideoHostToClientSequence0)).size(), 1u);
    EXPECT_EQ(decoder.expectedSequence(), 1u);
    // Rekeying resets the expected sequence to 0, so a record numbered 0 opens again under the new
    // key.
    decoder.setDecryptionKey(goldenKey(), Direction::hostToClient);
    EXPECT_EQ(decoder.expectedSequence(), 0u);
    EXPECT_EQ(decoder.feed(fromHex(framedgolden::sealedVideoHostToClientSequence0)).size(), 1u);

    FrameCodec::Encoder encoder;
    encoder.setHandshakeEnvelope(envelope);
    encoder.setEncryptionKey(goldenKey(), Direction::clientToHost);
    // The encoder drops its envelope on keying as well.
    EXPECT_EQ(encoder.handshakeEnvelope(), nullptr);
}

TEST(RecordProtectionTest, ControlMessagesMustTravelTheirKindsDirection) {
    FrameCodec::Encoder encoder(goldenKey(), Direction::clientToHost);
    const auto challenge = ControlMessage::make<ControlMessageKind::authenticationChallenge>(
        control_message::AuthChallenge{Bytes(32, 1)});
    // The encoder seals an authentication challenge in the client-to-host direction without
    // complaint; the decoder is where the direction of a control kind is checked.
    const Bytes sealedChallenge = encoder.encode(challenge);
    const Bytes sealedVideo =
        encoder.encode(VideoFramePayload{.presentationTimestamp = 1, .isKeyframe = false, .encodedData = {}});
    FrameCodec::Decoder decoder(goldenKey(), Direction::clientToHost, FrameCodec::maxPayloadLength);
    expectCodecError(CodecError::invalidControlDirection(ControlMessageKind::authenticationChallenge,
                                                         Direction::clientToHost),
                     [&] { decoder.feed(sealedChallenge); });
    // The record was opened and consumed; media passes without a direction test.
    EXPECT_EQ(decoder.feed(sealedVideo).size(), 1u);
}

}  // namespace
}  // namespace olvista
