/*
 * Tests that QUICControlCodec frames each control message behind an eight-byte prelude. The
 * prelude holds four signature bytes, a kind byte at index 4 and reserved bytes. The codec chooses
 * a JSON body (kind 1), a compact body (kind 2) or a fixed-length body, and refuses bad input with
 * a specific QUICControlError. Codecs come from controlCodec or everythingCodec, which turn a
 * feature selection into a host hello. Encode and decode both take the sending side, so direction
 * rules are exercised on both paths. runControl captures each thrown error and expectControlError
 * compares it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "QUICControlCodecTestSupport.hpp"
#include "olvista/core/ProtocolNegotiationError.hpp"
#include "olvista/quic-session/QUICControlCodec.hpp"

namespace olvista {
namespace {

using namespace olvista::testing;
using Code = QUICControlError::Code;
using Kind = ControlMessageKind;
using O = QUICStreamOpener;
using M = QUICControlMessage;
using VideoCodec = control_message::VideoCodec;
using namespace olvista::transfer_records;

// Operation identifier placed in the transfer authorization and cancellation bodies; the
// dereference relies on parse returning a value for this well-formed text.
const UUID kOperation = *UUID::parse("00112233-4455-6677-8899-AABBCCDDEEFF");

// Builds an inputEvent message; this helper and ping below keep each table row to one line.
ControlMessage input(InputEvent event) {
    return ControlMessage::make<Kind::inputEvent>(std::move(event));
}

ControlMessage ping() {
    return ControlMessage::make<Kind::ping>(ControlMessage::Ping{});
}

// The expected kind byte is 2 only when compact-control-encoding is negotiated and the message has
// a compact form: a pointer move from the client or a cursor position from the host. Every other
// case falls back to 1, the JSON body.
TEST(QUICControlCodecTest, ChoosesCompactOnlyWhenNegotiatedAndRepresentable) {
    struct Case {
        std::string name;
        std::vector<std::string> features;
        ControlMessage message;
        O sender;
        std::uint8_t kind;
    };
    // The fractional x and negative y must come back exactly from the compact round trip below, so
    // the compact form cannot round them.
    const ControlMessage move = input(InputEvent::MouseMove{10.5, -3, {}});
    const ControlMessage key = input(InputEvent::Key{12, true, {}, std::string("q")});
    const ControlMessage cursor = ControlMessage::make<Kind::cursorPosition>({1024, 7, std::nullopt});
    const Case cases[] = {
        {"pointer move, compact", {"compact-control-encoding"}, move, O::client, 2},
        {"key event has no compact form", {"compact-control-encoding"}, key, O::client, 1},
        {"cursor position from the host, compact", {"compact-control-encoding"}, cursor, O::host, 2},
        {"ping has no compact form", {"compact-control-encoding"}, ping(), O::host, 1},
        {"pointer move without the feature", {}, move, O::client, 1},
        {"cursor position without the feature", {}, cursor, O::host, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh codec per case, because the negotiated features differ from row to row.
        const QUICControlCodec codec = controlCodec(c.features);
        const ControlBytes bytes = codec.encode({c.message}, c.sender);
        // Guards the read of bytes[4] and makes sure a body follows the prelude.
        ASSERT_GT(bytes.size(), QUICControlCodec::preludeByteCount);
        EXPECT_EQ(bytes[4], c.kind);
        // Decoding uses the same sender because decode applies the direction rule too; the round
        // trip must give back the original message unchanged.
        EXPECT_EQ(codec.decode(bytes, c.sender), QUICControlMessage{c.message});
    }
}

// The decoding side needs the compact feature as well, and a compact body whose content it does
// not recognise is refused.
TEST(QUICControlCodecTest, CompactBodiesNeedTheFeatureAndMustDecode) {
    const ControlBytes compactMove = controlCodec({"compact-control-encoding"})
                                         .encode({input(InputEvent::MouseMove{1, 2, {}})}, O::client);
    // Bytes produced by a codec that has the feature are fed to one without it; the error names
    // the missing feature.
    expectControlError(runControl([&] { return controlCodec({}).decode(compactMove, O::client); }),
                       QUICControlError::featureNotNegotiated("compact-control-encoding"));

    // Kind 2 with a one-byte body. Setting that byte to 0xEE gives a body that decoding rejects as
    // invalidCompactPayload.
    ControlBytes unknownCompactKind = rawControlMessage(2, 1);
    unknownCompactKind.back() = 0xEE;
    expectControlError(
        runControl(
            [&] { return controlCodec({"compact-control-encoding"}).decode(unknownCompactKind, O::client); }),
        controlError(Code::invalidCompactPayload));
}

// Ping travels in both directions with no features negotiated. Hello is refused on both paths and
// for both senders.
TEST(QUICControlCodecTest, PingFromEitherSideAndHelloNeverTravel) {
    const QUICControlCodec codec = controlCodec({});
    for (const O sender : {O::client, O::host}) {
        // Both senders produce bytes that decode back to the same ping.
        const ControlBytes bytes = codec.encode({ping()}, sender);
        EXPECT_EQ(codec.decode(bytes, sender), QUICControlMessage{ping()});
    }
    // The hello bytes are assembled by hand because encode refuses a hello and cannot produce
    // them.
    const ControlBytes helloJson = [] {
        ControlMessage::Hello hello;
        hello.supportedVersions = {1};
        hello.clientName = "client";
        hello.clientIdentifier = "client-id";
        hello.supportedDecoders = {"h264"};
        const std::string text = encodeJson(ControlMessage::make<Kind::hello>(hello));
        // A kind-1 prelude with no body, so the appended JSON text becomes the whole body.
        ControlBytes bytes = rawControlMessage(1, 0);
        bytes.insert(bytes.end(), text.begin(), text.end());
        return bytes;
    }();
    // everythingCodec negotiates every feature, so neither a missing feature nor the sending side
    // can account for the refusal.
    for (const O sender : {O::client, O::host}) {
        // The refusal comes from the kind alone; the hello payload is never looked at.
        expectControlError(runControl([&] { return everythingCodec().decode(helloJson, sender); }),
                           QUICControlError::unsupportedControl("hello"));
        expectControlError(
            runControl(
                [&] { return everythingCodec().encode({ControlMessage::make<Kind::hello>({})}, sender); }),
            QUICControlError::unsupportedControl("hello"));
    }
}

// A pointer move may only come from the client. Encoding it as the host fails, and so does
// decoding client-made bytes as though the host had sent them.
TEST(QUICControlCodecTest, ControlMessagesFollowTheirKindsDirection) {
    const QUICControlCodec codec = controlCodec({});
    const ControlMessage move = input(InputEvent::MouseMove{1, 2, {}});
    expectControlError(runControl([&] { return codec.encode({move}, O::host); }),
                       controlError(Code::invalidDirection));
    const ControlBytes bytes = codec.encode({move}, O::client);
    expectControlError(runControl([&] { return codec.decode(bytes, O::host); }),
                       controlError(Code::invalidDirection));
}

// Every row must fail with invalidMessage for both senders, even with all features negotiated, so
// only the framing can be at fault.
TEST(QUICControlCodecTest, RefusesBadPreludesKindsAndLengths) {
    struct Case {
        std::string name;
        ControlBytes bytes;
    };
    // Takes the bytes by value, so each row alters its own copy of goodAck.
    auto withByte = [](ControlBytes bytes, std::size_t index, std::uint8_t value) {
        bytes[index] = value;
        return bytes;
    };
    // Kind 10 with an 8-byte body is 16 bytes, the length an audio configuration acknowledgment
    // gets below, so in the altered rows only the changed byte differs.
    const ControlBytes goodAck = rawControlMessage(10, 8);
    // Kinds 0 and 13 fall outside the 1 to 12 used here. The fixed-length rows bracket the exact
    // sizes checked in the next test: kind 4 is 20 bytes, so 19 and 21 fail; kind 9 is 30 bytes,
    // so 29 and 31 fail; kind 10 is 16 bytes, so 9 and 17 fail. A kind-3 message with only its 12
    // fixed bytes and no JSON is refused as well.
    const Case cases[] = {
        {"empty", {}},
        {"prelude only", rawControlMessage(1, 0)},
        {"wrong signature", withByte(goodAck, 3, '2')},
        {"reserved byte 5", withByte(goodAck, 5, 1)},
        {"reserved byte 7", withByte(goodAck, 7, 1)},
        {"kind 0", rawControlMessage(0, 8)},
        {"kind 13", rawControlMessage(13, 8)},
        {"kind 3 of 20 bytes", rawControlMessage(3, 12)},
        {"kind 4 of 19 bytes", rawControlMessage(4, 11)},
        {"kind 4 of 21 bytes", rawControlMessage(4, 13)},
        {"kind 5 of 418 bytes", rawControlMessage(5, 410)},
        {"kind 6 of 167 bytes", rawControlMessage(6, 159)},
        {"kind 7 of 23 bytes", rawControlMessage(7, 15)},
        {"kind 8 of 25 bytes", rawControlMessage(8, 17)},
        {"kind 9 of 29 bytes", rawControlMessage(9, 21)},
        {"kind 9 of 31 bytes", rawControlMessage(9, 23)},
        {"kind 10 of 9 bytes", rawControlMessage(10, 1)},
        {"kind 10 of 17 bytes", rawControlMessage(10, 9)},
        {"kind 11 of 27 bytes", rawControlMessage(11, 19)},
        {"kind 11 of 29 bytes", rawControlMessage(11, 21)},
        {"kind 12 of 19 bytes", rawControlMessage(12, 11)},
        {"kind 12 of 21 bytes", rawControlMessage(12, 13)},
    };
    const QUICControlCodec codec = everythingCodec();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const O sender : {O::client, O::host}) {
            expectControlError(runControl([&] { return codec.decode(c.bytes, sender); }),
                               controlError(Code::invalidMessage));
        }
    }
}

// Each total length is the 8 prelude bytes plus a fixed body. The audio configuration
// acknowledgment is 8 + 8 = 16 bytes, and the video frame receipt is 8 + 8 + 8 + 4 = 28.
TEST(QUICControlCodecTest, EveryBodyKindHasItsExactLength) {
    struct Case {
        std::string name;
        QUICControlMessage message;
        O sender;
        std::uint8_t kind;
        std::size_t length;
    };
    const Case cases[] = {
        {"video configuration acknowledgment", {M::VideoConfigurationAcknowledgment{5, 0}}, O::client, 4, 20},
        {"transfer authorization", {M::TransferAuthorization{kOperation}}, O::host, 7, 24},
        {"transfer cancellation", {M::TransferCancellation{kOperation}}, O::client, 8, 24},
        {"audio configuration",
         {QUICAudioConfiguration(5, SystemAudioCodec::linearPCMInt16, 48'000, 2, 9)},
         O::host,
         9,
         30},
        {"audio configuration acknowledgment", {M::AudioConfigurationAcknowledgment{5}}, O::client, 10, 16},
        {"video frame receipt", {QUICVideoFrameReceipt(0, 5, 77)}, O::client, 11, 28},
        {"video keyframe request", {QUICVideoKeyframeRequest(0, 5)}, O::client, 12, 20},
    };
    const QUICControlCodec codec = everythingCodec();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These messages are QUICControlMessage alternatives rather than wrapped ControlMessages,
        // so they are passed to encode directly.
        const ControlBytes bytes = codec.encode(c.message, c.sender);
        EXPECT_EQ(bytes.size(), c.length);
        EXPECT_EQ(bytes[4], c.kind);
    }
}

// Hand-made layouts: prelude, then the big-endian fields of each fixed body.
TEST(QUICControlCodecTest, FixedBodiesMatchTheirLayout) {
    const QUICControlCodec codec = everythingCodec();
    // The receipt's two 64-bit values follow the prelude big-endian. The first constructor
    // argument, 3, comes last as a 4-byte field, giving the 28 bytes counted above.
    EXPECT_EQ(
        codec.encode({QUICVideoFrameReceipt(3, 0x0102030405060708, 0x1112131415161718)}, O::client),
        (ControlBytes{'B',  'Q',  'C',  '1',  11,   0,    0,    0,    0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                      0x07, 0x08, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0,    0,    0,    3}));
    // 0x0A0B fills an 8-byte field as six zero bytes then 0A 0B, and 0x01020304 fills the next 4
    // bytes.
    EXPECT_EQ(codec.encode({M::VideoConfigurationAcknowledgment{0x0A0B, 0x01020304}}, O::client),
              (ControlBytes{'B', 'Q', 'C', '1', 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x0B, 1, 2, 3, 4}));

    // The configuration's JSON with sorted keys, as Python's json.dumps(sort_keys=True) writes it.
    const std::string json =
        R"({"codec":"hevc","displayIdentifier":"main","framesPerSecond":60,"height":1080,)"
        R"("parameterSets":["Z0I=","aM4="],"width":1920})";
    // Kind 3, then the same 8-byte and 4-byte fields as the keyframe request:
    // QUICVideoConfiguration(0, 5, ...) puts 5 in the 8-byte field and 0 in the 4-byte one, before
    // the JSON. The parameter sets appear in the JSON as Base64 strings.
    ControlBytes configuration{'B', 'Q', 'C', '1', 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0};
    configuration.insert(configuration.end(), json.begin(), json.end());
    const QUICControlMessage message{QUICVideoConfiguration(0, 5, streamConfiguration(VideoCodec::hevc))};
    EXPECT_EQ(codec.encode(message, O::host), configuration);
    // Decoding the hand-built bytes must give the message back, so the layout is checked in both
    // directions.
    EXPECT_EQ(codec.decode(configuration, O::host), message);
}

// Builds a JSON ping and pads it with trailing spaces to messageLength total bytes, prelude
// included. The padded body must still parse as a ping.
ControlBytes paddedPing(std::size_t messageLength) {
    const std::string text = encodeJson(ping());
    ControlBytes bytes = rawControlMessage(1, 0);
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.resize(messageLength, ' ');
    return bytes;
}

// 4,194,304 bytes in all is accepted and one byte more is refused. The error carries the whole
// message length, 4,194,305, prelude included.
TEST(QUICControlCodecTest, JsonBodyUpToTheLimit) {
    const QUICControlCodec codec = controlCodec({});
    EXPECT_EQ(codec.decode(paddedPing(4'194'304), O::client), QUICControlMessage{ping()});
    expectControlError(runControl([&] { return codec.decode(paddedPing(4'194'305), O::client); }),
                       QUICControlError::payloadTooLarge(4'194'305));
}

TEST(QUICControlCodecTest, InitializerChecksTheSelection) {
    // The hello lets an identifier this side does not know through; the codec does not.
    quictest::HostHelloFields fields;
    // One known feature and one identifier the codec has no definition for.
    fields.features = {"clipboard-transfer", "future-feature"};
    const QUICHostHello hello = fields.make();
    try {
        // Constructing from the hello checks the selection and throws ProtocolNegotiationError
        // naming the unknown feature.
        const QUICControlCodec codec(hello);
        (void)codec;
        // Reached only when the constructor did not throw.
        ADD_FAILURE() << "an unknown selected feature was accepted";
    } catch (const ProtocolNegotiationError& error) {
        EXPECT_EQ(error, ProtocolNegotiationError::selectedFeatureUnknown("future-feature"));
    }

    // h264 with no audio codec. The features accessor must return exactly clipboard-transfer, so
    // closedSelection adds no dependency for it.
    const QUICControlCodec codec = controlCodec({"clipboard-transfer"}, VideoCodec::h264, std::nullopt);
    EXPECT_EQ(codec.selectedCodec(), VideoCodec::h264);
    EXPECT_EQ(codec.selectedAudioCodec(), std::nullopt);
    EXPECT_EQ(codec.selectedFeatures(), std::vector<std::string>{"clipboard-transfer"});
}

}  // namespace
}  // namespace olvista
