/*
 * Tests the pairing stream codec, which turns each message into a 4-byte big-endian length
 * followed by JSON, and whose Decoder takes chunks of any size, returns each finished message and
 * keeps the unfinished rest in its buffer. The tests cover tags and round trips, every way of
 * splitting a stream, the payload limit on both encode and decode, optional and unknown members,
 * and the closed sets of kind and role names. They also cover which bytes stay buffered after a
 * frame fails. Frames are built with frameOf where the JSON must be written by hand.
 */
#include <gtest/gtest.h>

#include "olvista/framed/PairingMessageCodec.hpp"
#include "tests/olvista/framed/PairingTestSupport.hpp"

namespace olvista {
namespace {

using namespace pairingtest;
using TooLarge = PairingMessageCodecError;

// Lists one message of each kind, in the order of the kind enumeration, because the round-trip
// test checks that each message's kind equals its index.
std::vector<PairingMessage> everyKind() {
    return {
        PairingMessage::ClientHello{"pi_x", "Travel tablet", std::string(pairinggolden::clientIdentifier),
                                    sequence(0x11, 32), sequence(0x40, 32), true},
        PairingMessage::HostHello{sequence(0x22, 32), sequence(0x60, 32), sequence(0x30, 71)},
        PairingConfirmation{true, PairingConfirmationRole::host, sequence(0x01, 32)},
        PairingEncryptedCredential{sequence(0x00, 300)},
        PairingCredentialReceipt{sequence(0x05, 32)},
        PairingCredentialCompletion{sequence(0x06, 32), sequence(0x07, 90)},
        PairingMessage::failure("codes differ"),
    };
}

// Builds a frame by hand, apart from the encoder, so tests can frame JSON the encoder would never
// write. For example, a 300-byte body gets the header 0x00 0x00 0x01 0x2C.
std::vector<std::uint8_t> frameOf(std::string_view json) {
    std::vector<std::uint8_t> frame{0, 0, 0, 0};
    const auto length = static_cast<std::uint32_t>(json.size());
    for (int index = 0; index < 4; ++index) {
        // Shifts of 24, 16, 8 and 0 put the most significant byte first.
        frame[static_cast<std::size_t>(index)] = static_cast<std::uint8_t>(length >> (24 - 8 * index));
    }
    frame.insert(frame.end(), json.begin(), json.end());
    return frame;
}

// Decodes one hand-framed message and requires that exactly one comes out and no bytes stay
// behind; at(0) throws instead of reading past an empty result.
PairingMessage decodeOne(std::string_view json) {
    PairingMessageCodec::Decoder decoder;
    auto messages = decoder.feed(frameOf(json));
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_TRUE(decoder.buffer().empty());
    return std::move(messages.at(0));
}

TEST(PairingMessageCodecTest, EveryKindRoundTripsWithItsTag) {
    const auto messages = everyKind();
    for (std::size_t index = 0; index < messages.size(); ++index) {
        const auto& message = messages[index];
        EXPECT_EQ(static_cast<std::size_t>(message.kind()), index);
        const auto frame = PairingMessageCodec::encode(message);
        // Skips the 4-byte length header, leaving only the JSON text.
        const std::string json(frame.begin() + 4, frame.end());
        EXPECT_NE(json.find("\"type\":\"" + std::string(PairingMessage::kindName(message.kind())) + "\""),
                  std::string::npos)
            << json;
        PairingMessageCodec::Decoder decoder;
        const auto decoded = decoder.feed(frame);
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_EQ(decoded[0], message);
    }
}

// Joins one frame of every kind into one stream, then feeds it in different pieces and expects the
// same messages in the same order.
TEST(PairingMessageCodecTest, AnySplitOfAStreamYieldsTheSameMessages) {
    const auto messages = everyKind();
    std::vector<std::uint8_t> stream;
    for (const auto& message : messages) {
        const auto frame = PairingMessageCodec::encode(message);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // One byte at a time: nothing until each frame's last byte.
    {
        PairingMessageCodec::Decoder decoder;
        std::vector<PairingMessage> received;
        for (const auto byte : stream) {
            auto out = decoder.feed(std::span(&byte, 1));
            // A single byte can finish at most one frame.
            ASSERT_LE(out.size(), 1u);
            received.insert(received.end(), out.begin(), out.end());
        }
        EXPECT_EQ(received, messages);
        EXPECT_TRUE(decoder.buffer().empty());
    }
    // Every cut into two pieces, and a fixed pattern of uneven pieces.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        PairingMessageCodec::Decoder decoder;
        auto received = decoder.feed(std::span(stream).first(cut));
        const auto rest = decoder.feed(std::span(stream).subspan(cut));
        received.insert(received.end(), rest.begin(), rest.end());
        ASSERT_EQ(received, messages) << "cut at " << cut;
    }
    PairingMessageCodec::Decoder decoder;
    std::vector<PairingMessage> received;
    // The step sequence goes 1, 8, 57, 34 and so on, and always stays between 1 and 61, so piece
    // edges land at many different places inside headers and bodies.
    for (std::size_t position = 0, step = 1; position < stream.size();
         position += step, step = step * 7 % 61 + 1) {
        auto out =
            decoder.feed(std::span(stream).subspan(position, std::min(step, stream.size() - position)));
        received.insert(received.end(), out.begin(), out.end());
    }
    EXPECT_EQ(received, messages);
}

TEST(PairingMessageCodecTest, LengthIsCheckedAsSoonAsTheHeaderIsComplete) {
    PairingMessageCodec::Decoder waiting;
    // The header 0x00100000 is 1,048,576, so the limit is inclusive. The header and the one body
    // byte are kept.
    EXPECT_TRUE(waiting.feed(std::vector<std::uint8_t>{0x00, 0x10, 0x00, 0x00, '{'}).empty());
    EXPECT_EQ(waiting.buffer().size(), 5u);  // exactly 1 MiB is allowed and waits for its body

    PairingMessageCodec::Decoder decoder;
    // Two header bytes are not enough to read a length, so nothing is checked yet.
    EXPECT_TRUE(decoder.feed(std::vector<std::uint8_t>{0x00, 0x10}).empty());
    expectCode<TooLarge>(TooLarge::Code::payloadTooLarge, [&] {
        // These two bytes finish the header as 0x00100001, one over the limit. The error comes at
        // once, before any body arrives.
        decoder.feed(std::vector<std::uint8_t>{0x00, 0x01, '{', '}'});
    });
    EXPECT_EQ(decoder.buffer().size(), 4u);  // the header only, none of the body
    // The rejected header stays in the buffer, so every later feed fails the same way, even an
    // empty one.
    expectCode<TooLarge>(TooLarge::Code::payloadTooLarge, [&] { decoder.feed({}); });

    // Straight from one chunk, with a valid frame ahead of it: the body is never kept.
    PairingMessageCodec::Decoder direct;
    auto stream = PairingMessageCodec::encode(PairingMessage::failure("first"));
    const std::vector<std::uint8_t> oversized{0xFF, 0xFF, 0xFF, 0xFF, 'x', 'y'};
    stream.insert(stream.end(), oversized.begin(), oversized.end());
    expectCode<TooLarge>(TooLarge::Code::payloadTooLarge, [&] { direct.feed(stream); });
    // Only the oversized header is left, so the valid frame ahead of it was taken out of the
    // buffer even though the throw means it was never returned.
    EXPECT_EQ(direct.buffer().size(), 4u);
}

TEST(PairingMessageCodecTest, OversizedMessagesAreNotEncoded) {
    // The tag and the quotes take 32 bytes of the limit.
    const std::string json = encodeJson(PairingMessage::failure(""));
    // Measures the JSON of a failure with an empty reason, so a reason of limit minus overhead
    // single-byte characters fills the payload exactly.
    const std::size_t overhead = json.size();
    EXPECT_EQ(PairingMessageCodec::encode(PairingMessage::failure(std::string(
                                              PairingMessageCodec::maximumPayloadLength - overhead, 'r')))
                  .size(),
              PairingMessageCodec::maximumPayloadLength + 4);
    // One more character puts the payload one byte over the limit, and encode refuses it.
    expectCode<TooLarge>(TooLarge::Code::payloadTooLarge, [&] {
        PairingMessageCodec::encode(PairingMessage::failure(
            std::string(PairingMessageCodec::maximumPayloadLength - overhead + 1, 'r')));
    });
}

TEST(PairingMessageCodecTest, OptionalMembersReadAbsentWhenMissingOrNull) {
    const std::string hello =
        R"("invitationIdentifier":"pi_x","clientName":"n","clientIdentifier":"c","nonce":"AA==",)"
        R"("ephemeralPublicKey":"AQ==")";
    // The same hello, first with requestsPairingSync left out, then set to null, then set to
    // false.
    const auto absent = decodeOne(R"({"type":"clientHello","data":{)" + hello + "}}");
    const auto null =
        decodeOne(R"({"type":"clientHello","data":{)" + hello + R"(,"requestsPairingSync":null}})");
    const auto no =
        decodeOne(R"({"type":"clientHello","data":{)" + hello + R"(,"requestsPairingSync":false}})");
    EXPECT_EQ(absent.getIf<PairingMessage::ClientHello>()->requestsPairingSync, std::nullopt);
    // An absent member and a null member decode to the same message, and an explicit false stays
    // apart from both.
    EXPECT_EQ(absent, null);
    EXPECT_EQ(no.getIf<PairingMessage::ClientHello>()->requestsPairingSync, std::optional<bool>(false));
    EXPECT_NE(absent, no);
    // An absent optional is left out of the encoded JSON entirely, so no null is written.
    EXPECT_EQ(encodeJson(absent).find("requestsPairingSync"), std::string::npos);

    // Member order does not matter, unknown members such as "extra" are ignored, and a missing
    // sealedPairingSync reads as nullopt. The base64 "AAE=" decodes to the bytes 0 and 1.
    const auto completion = decodeOne(R"({"data":{"authenticator":"AAE=","extra":1},"type":"completed"})");
    EXPECT_EQ(completion, PairingMessage(PairingCredentialCompletion{{0, 1}, std::nullopt}));

    // A failure carries its reason as a bare string in data, not as an object.
    EXPECT_EQ(decodeOne(R"({"type":"failure","data":"user declined"})"),
              PairingMessage::failure("user declined"));
}

TEST(PairingMessageCodecTest, KindAndRoleNamesAreAClosedSet) {
    for (const auto& message : everyKind()) {
        // Every kind's name maps back to that same kind.
        EXPECT_EQ(PairingMessage::kind(PairingMessage::kindName(message.kind())), message.kind());
    }
    // Name lookup is case-sensitive: the capitalised spellings are unknown.
    EXPECT_EQ(PairingMessage::kind("ClientHello"), std::nullopt);
    EXPECT_EQ(pairingConfirmationRole("client"), PairingConfirmationRole::client);
    EXPECT_EQ(pairingConfirmationRole("host"), PairingConfirmationRole::host);
    EXPECT_EQ(pairingConfirmationRole("observer"), std::nullopt);
    EXPECT_EQ(pairingConfirmationRole("Host"), std::nullopt);
}

TEST(PairingMessageCodecTest, MalformedFramesFailWithTheReadersError) {
    // Each case is framed correctly, so the failure comes from reading the JSON, not from the
    // length header. The hostHello case lacks identitySignature.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty frame", ""},
        {"not JSON", "hello"},
        {"unknown type", R"({"type":"goodbye","data":{}})"},
        {"missing type", R"({"data":"x"})"},
        {"missing data", R"({"type":"failure"})"},
        {"failure data not a string", R"({"type":"failure","data":{}})"},
        {"role observer",
         R"({"type":"confirmation","data":{"matches":true,"role":"observer","authenticator":""}})"},
        {"matches not a bool",
         R"({"type":"confirmation","data":{"matches":1,"role":"host","authenticator":""}})"},
        {"bad base64", R"({"type":"credentialReceipt","data":{"authenticator":"***"}})"},
        {"missing field", R"({"type":"hostHello","data":{"nonce":"","ephemeralPublicKey":""}})"},
    };
    for (const auto& [name, json] : cases) {
        SCOPED_TRACE(name);
        PairingMessageCodec::Decoder decoder;
        // Any malformed body surfaces as a DecodingError thrown from feed.
        EXPECT_THROW(decoder.feed(frameOf(json)), DecodingError);
    }
}

TEST(PairingMessageCodecTest, AfterABadFrameTheBytesBehindItStay) {
    const auto good = PairingMessageCodec::encode(PairingMessage::failure("after"));
    const std::vector<std::uint8_t> bad = frameOf("nope");
    const auto before = PairingMessageCodec::encode(PairingMessage::failure("before"));

    std::vector<std::uint8_t> stream = before;
    stream.insert(stream.end(), bad.begin(), bad.end());
    stream.insert(stream.end(), good.begin(), good.end());
    // The stream ends with the first three bytes of a second copy of the good frame, so an
    // unfinished header is left over too.
    stream.insert(stream.end(), good.begin(), good.begin() + 3);

    PairingMessageCodec::Decoder decoder;
    // The frame ahead of the bad one and the bad frame itself are both consumed. Decoding stops at
    // the bad frame, so the throw hides the earlier message.
    EXPECT_THROW(decoder.feed(stream), DecodingError);  // "before" is not returned
    // What is left is exactly the complete good frame plus the three partial bytes; nothing behind
    // the bad frame is lost.
    EXPECT_EQ(decoder.buffer().size(), good.size() + 3);
    // Feeding the rest of the second copy finishes it, and both copies come out in one call.
    const auto rest = decoder.feed(std::span(good).subspan(3));
    EXPECT_EQ(rest, (std::vector<PairingMessage>{PairingMessage::failure("after"),
                                                 PairingMessage::failure("after")}));
    EXPECT_TRUE(decoder.buffer().empty());
}

}  // namespace
}  // namespace olvista
