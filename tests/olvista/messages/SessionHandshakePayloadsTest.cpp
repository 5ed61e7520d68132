/*
 * Tests the session handshake payloads: validation order and JSON form of Hello and HelloAck,
 * display metadata limits, and the proof and termination rules of AuthResult and the challenge and
 * response values. validHello and validHelloAck build baselines that pass every check. The hello
 * and helloAck helpers copy a baseline and apply one mutating lambda, so each case differs from a
 * passing value only in the fields it names. Where a case breaks two rules at once, its expected
 * error shows which check runs first.
 */
#include <gtest/gtest.h>

#include <limits>

#include "olvista/messages/ControlMessage.hpp"
#include "olvista/messages/SessionHandshakePayloads.hpp"
#include "tests/olvista/messages/ExpectedError.hpp"

// Designated initialisers leave the fields a case does not care about at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace olvista {
namespace {

using namespace olvista::testing;
using control_message::AuthResult;
using control_message::DisplayInfo;
using control_message::Hello;
using control_message::HelloAck;
using Code = ControlMessageValidationError::Code;
using WireCode = ProtocolWireValidationError::Code;
using NegotiationCode = ProtocolNegotiationError::Code;
using Bytes = std::vector<std::uint8_t>;

// One version, non-empty name and identifier, one decoder and one feature: the first table case
// proves this passes.
Hello validHello() {
    return {.supportedVersions = {1},
            .clientName = "client",
            .clientIdentifier = "client-id",
            .supportedDecoders = {"h264"},
            .supportedAudioDecoders = {},
            .supportedFeatures = {"focus-context"}};
}

HelloAck validHelloAck() {
    return {.chosenVersion = 1, .hostName = "host", .hostIdentifier = "host-id", .selectedFeatures = {}};
}

// Id and name are fixed and non-empty, so cases built from this vary only in size and scale.
DisplayInfo display(std::int64_t width, std::int64_t height, double scaleFactor) {
    return {.id = "d", .name = "Display", .width = width, .height = height, .scaleFactor = scaleFactor};
}

// The change callable receives a Hello& and edits the copy in place before it is returned.
template <typename Change>
Hello hello(Change change) {
    auto value = validHello();
    change(value);
    return value;
}

template <typename Change>
HelloAck helloAck(Change change) {
    auto value = validHelloAck();
    change(value);
    return value;
}

TEST(Hello, ValidationInOrder) {
    struct Case {
        const char* name;
        Hello value;
        ExpectedError expected;
    };
    const Case cases[] = {
        {"valid", validHello(), passes},
        {"QUIC-only feature in a valid offer", hello([](Hello& h) {
             // A QUIC-only feature is refused on its own, and the error names the offending
             // feature.
             h.supportedFeatures = {"focus-context", "quic-priority-control"};
         }),
         ProtocolNegotiationError::featureRequiresQUIC("quic-priority-control")},
        {"QUIC-only test runs before the offer test", hello([](Hello& h) {
             // "zzz" ahead of "quic-direct-admission" is out of order, yet the QUIC error is
             // reported, so the QUIC test precedes the order test.
             h.supportedFeatures = {"zzz", "quic-direct-admission"};
         }),
         ProtocolNegotiationError::featureRequiresQUIC("quic-direct-admission")},
        {"alpha decoder before the versions", hello([](Hello& h) {
             // An alpha decoder wins over an empty version list, so the stream-configuration check
             // precedes all version checks.
             h.supportedDecoders = {"h264", "hevcWithAlpha"};
             h.supportedVersions = {};
         }),
         Code::invalidStreamConfiguration},
        {"duplicate version", hello([](Hello& h) {
             // The duplicate error carries the repeated version, 1 here.
             h.supportedVersions = {1, 1};
         }),
         ProtocolNegotiationError::duplicateVersion(1)},
        {"ascending versions", hello([](Hello& h) {
             // Ascending versions are noncanonical. The decoder test below writes versions in
             // descending order, such as 3,2,1, and those decode.
             h.supportedVersions = {1, 2};
         }),
         negotiation(NegotiationCode::noncanonicalVersionOrder)},
        {"no versions", hello([](Hello& h) { h.supportedVersions = {}; }),
         negotiation(NegotiationCode::emptyVersionOffer)},
        {"unsorted features", hello([](Hello& h) {
             // "hdr-video" before "clipboard-transfer" is out of alphabetical order and fails.
             h.supportedFeatures = {"hdr-video", "clipboard-transfer"};
         }),
         negotiation(NegotiationCode::noncanonicalFeatureOrder)},
        {"empty name", hello([](Hello& h) { h.clientName = ""; }), wire(WireCode::peerNameEmpty)},
        {"name of 257 bytes", hello([](Hello& h) { h.clientName = std::string(257, 'n'); }),
         wire(WireCode::peerNameTooLong)},
        {"empty identifier", hello([](Hello& h) { h.clientIdentifier = ""; }),
         wire(WireCode::peerIdentifierEmpty)},
        {"duplicate decoder", hello([](Hello& h) {
             // A repeated decoder is reported with its identifier.
             h.supportedDecoders = {"h264", "h264"};
         }),
         ProtocolWireValidationError::duplicateCodecIdentifier("h264")},
        {"empty audio decoder", hello([](Hello& h) { h.supportedAudioDecoders = {""}; }),
         wire(WireCode::codecIdentifierEmpty)},
        {"nonce of 128 bytes", hello([](Hello& h) { h.clientNonce = Bytes(128); }), passes},
        {"nonce of 129 bytes", hello([](Hello& h) { h.clientNonce = Bytes(129); }),
         Code::authenticationValueTooLarge},
        {"ephemeral key of 129 bytes", hello([](Hello& h) { h.clientEphemeralPublicKey = Bytes(129); }),
         Code::authenticationValueTooLarge},
        {"empty lists of decoders and features", hello([](Hello& h) {
             // Empty decoder and feature lists pass, unlike the empty version list, which is
             // refused.
             h.supportedDecoders = {};
             h.supportedFeatures = {};
         }),
         passes},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // 128 bytes is the largest nonce that passes, and the ephemeral key is refused at the same
        // 129 bytes, as an authentication error and not a wire error.
        expectError(testCase.expected, [&] { testCase.value.validate(); });
        // Encoding runs the same check first and writes nothing when it fails.
        expectError(testCase.expected, [&] { encodeJson(testCase.value); });
        // ExpectedError holds std::monostate for passes, so only passing values are also
        // round-tripped through decoding.
        if (std::holds_alternative<std::monostate>(testCase.expected)) {
            EXPECT_EQ(decodeJson<Hello>(encodeJson(testCase.value)), testCase.value);
        }
    }
}

TEST(Hello, JsonForm) {
    // The text lacks a closing brace so that extra keys can be appended. It omits purpose and
    // clientNonce, which decode to session and nullopt.
    const std::string minimal =
        R"({"supportedVersions":[1],"clientName":"c","clientIdentifier":"i","supportedDecoders":[],)"
        R"("supportedAudioDecoders":[],"wantsDisplayHidden":false,"wantsHostCursorHidden":true,"supportedFeatures":[])";
    const auto decoded = decodeJson<Hello>(minimal + "}");
    EXPECT_EQ(decoded.purpose, SessionHandshakePurpose::session);
    EXPECT_EQ(decoded.clientNonce, std::nullopt);
    EXPECT_TRUE(decoded.wantsHostCursorHidden);
    // Writing purpose as "session" and the nonce as null gives an equal value, and encoding leaves
    // purpose out altogether.
    EXPECT_EQ(decodeJson<Hello>(minimal + R"(,"purpose":"session","clientNonce":null})"), decoded);
    EXPECT_EQ(encodeJson(decoded).find("purpose"), std::string::npos);

    // A purpose of "pairing" is refused as corrupt data.
    expectError(DecodingError::Code::dataCorrupted,
                [&] { decodeJson<Hello>(minimal + R"(,"purpose":"pairing"})"); });
    const std::string withoutAudio =
        R"({"supportedVersions":[1],"clientName":"c","clientIdentifier":"i","supportedDecoders":[],)"
        R"("wantsDisplayHidden":false,"wantsHostCursorHidden":true,"supportedFeatures":[]})";
    // The audio decoder list may be empty but its key is required: leaving it out fails with
    // keyNotFound.
    expectError(DecodingError::Code::keyNotFound, [&] { decodeJson<Hello>(withoutAudio); });
}

TEST(Hello, BoundedListsFailWhileDecoding) {
    // Builds Hello text with versionCount descending versions and featureCount feature names "f"
    // plus two letters. Index 27, for example, gives 27/26=1 and 27%26=1, so "fbb". Names stay
    // unique and ascending up to 676 entries.
    auto helloWith = [](std::size_t versionCount, std::size_t featureCount) {
        std::string versions;
        for (std::size_t index = 0; index < versionCount; ++index) {
            versions += (index ? "," : "") + std::to_string(versionCount - index);
        }
        std::string features;
        for (std::size_t index = 0; index < featureCount; ++index) {
            features += std::string(index ? "," : "") + "\"f" + std::string(1, char('a' + index / 26)) +
                        std::string(1, char('a' + index % 26)) + "\"";
        }
        return R"({"supportedVersions":[)" + versions + R"(],"clientName":"c","clientIdentifier":"i",)" +
               R"("supportedDecoders":[],"supportedAudioDecoders":[],"wantsDisplayHidden":false,)" +
               R"("wantsHostCursorHidden":false,"supportedFeatures":[)" + features + "]}";
    };
    // Sixteen versions and 64 features are the largest lists that decode.
    EXPECT_EQ(decodeJson<Hello>(helloWith(16, 64)).supportedFeatures.size(), 64u);
    // Seventeen versions or 65 features fail inside the decoder itself, before any validate call,
    // with dataCorrupted and the collectionCountExceeded message.
    for (const auto& text : {helloWith(17, 1), helloWith(1, 65)}) {
        try {
            decodeJson<Hello>(text);
            // Reached only when decoding did not throw.
            ADD_FAILURE() << "expected the count error";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.code, DecodingError::Code::dataCorrupted);
            EXPECT_STREQ(error.what(), DecodingError::collectionCountExceeded);
        }
    }
}

TEST(Hello, ConvenienceFlags) {
    // The flag helpers only look for names in the feature list, so no validation is needed here.
    const auto value = hello([](Hello& h) {
        h.supportedFeatures = {"compact-control-encoding", "focus-context", "video-chunks"};
    });
    EXPECT_TRUE(value.supportsCompactControlEncoding());
    EXPECT_TRUE(value.supportsFocusContext());
    EXPECT_TRUE(value.supportsVideoChunks());
    EXPECT_FALSE(value.supportsHostAppearance());
    EXPECT_FALSE(value.supportsClientAppSwitcher());
}

// The baseline ack lists no displays and no selected features.
TEST(HelloAck, ValidationInOrder) {
    struct Case {
        const char* name;
        HelloAck value;
        ExpectedError expected;
    };
    const Case cases[] = {
        {"valid without displays", validHelloAck(), passes},
        {"QUIC-only feature", helloAck([](HelloAck& h) { h.selectedFeatures = {"quic-direct-admission"}; }),
         ProtocolNegotiationError::featureRequiresQUIC("quic-direct-admission")},
        {"alpha codec selected",
         helloAck([](HelloAck& h) { h.selectedCodec = control_message::VideoCodec::hevcWithAlpha; }),
         Code::invalidStreamConfiguration},
        {"duplicate feature", helloAck([](HelloAck& h) {
             // A repeated selected feature is reported by name.
             h.selectedFeatures = {"hdr-video", "hdr-video"};
         }),
         ProtocolNegotiationError::duplicateFeature("hdr-video")},
        {"empty host name", helloAck([](HelloAck& h) { h.hostName = ""; }), wire(WireCode::peerNameEmpty)},
        {"host identifier of 257 bytes",
         helloAck([](HelloAck& h) { h.hostIdentifier = std::string(257, 'h'); }),
         wire(WireCode::peerIdentifierTooLong)},
        {"16 displays", helloAck([](HelloAck& h) { h.availableDisplays.assign(16, display(1, 1, 1)); }),
         passes},
        {"17 displays", helloAck([](HelloAck& h) { h.availableDisplays.assign(17, display(0, 0, 0)); }),
         wire(WireCode::tooManyDisplays)},
        {"secret proof of 129 bytes", helloAck([](HelloAck& h) { h.hostSecretProof = Bytes(129); }),
         Code::authenticationValueTooLarge},
        {"public key of 128 bytes", helloAck([](HelloAck& h) { h.hostPublicKey = Bytes(128); }), passes},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        expectError(testCase.expected, [&] { testCase.value.validate(); });
        expectError(testCase.expected, [&] { encodeJson(testCase.value); });
    }
}

TEST(HelloAck, DisplayRule) {
    // NaN is included because it fails every ordered comparison and must still be refused.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // Starts from a 0x0 display, so the id and name cases show those fields are checked before
    // size.
    auto withId = [](std::string id, std::string name) {
        auto value = display(0, 0, 0);
        value.id = std::move(id);
        value.name = std::move(name);
        return value;
    };
    struct Case {
        const char* name;
        DisplayInfo value;
        ExpectedError expected;
    };
    // Width 32768 and scale 16.0 are the largest accepted. Zero or negative sizes, scales of 0 or
    // below or above 16, NaN and infinity are all refused.
    const Case cases[] = {
        {"largest", display(32768, 1, 16.0), passes},
        {"zero width", display(0, 1, 1), wire(WireCode::invalidDisplayMetadata)},
        {"too wide", display(32769, 1, 1), wire(WireCode::invalidDisplayMetadata)},
        {"negative height", display(1, -1, 1), wire(WireCode::invalidDisplayMetadata)},
        {"zero scale", display(1, 1, 0.0), wire(WireCode::invalidDisplayMetadata)},
        {"negative scale", display(1, 1, -1.0), wire(WireCode::invalidDisplayMetadata)},
        {"scale just above 16", display(1, 1, 16.0000001), wire(WireCode::invalidDisplayMetadata)},
        {"scale 16.5", display(1, 1, 16.5), wire(WireCode::invalidDisplayMetadata)},
        {"NaN scale", display(1, 1, nan), wire(WireCode::invalidDisplayMetadata)},
        {"infinite scale", display(1, 1, std::numeric_limits<double>::infinity()),
         wire(WireCode::invalidDisplayMetadata)},
        {"empty id whatever the size", withId("", "n"), wire(WireCode::peerIdentifierEmpty)},
        {"empty name", withId("i", ""), wire(WireCode::peerNameEmpty)},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each display is checked directly and again as the second entry of an ack after a valid
        // display, and both paths must give the same error.
        expectError(testCase.expected, [&] { ProtocolWireValidation::validateDisplay(testCase.value); });
        expectError(testCase.expected, [&] {
            helloAck([&](HelloAck& h) {
                h.availableDisplays = {display(1, 1, 1), testCase.value};
            }).validate();
        });
    }
}

TEST(HelloAck, JsonForm) {
    auto value = validHelloAck();
    value.availableDisplays = {display(1920, 1080, 2)};
    // The audio codec is written as "pcm-s16le".
    value.selectedAudioCodec = SystemAudioCodec::linearPCMInt16;
    value.selectedFeatures = {"client-app-switcher"};
    const auto text = encodeJson(value);
    EXPECT_NE(text.find(R"("selectedAudioCodec":"pcm-s16le")"), std::string::npos) << text;
    EXPECT_EQ(text.find("purpose"), std::string::npos);
    EXPECT_EQ(decodeJson<HelloAck>(text), value);
    EXPECT_TRUE(value.supportsClientAppSwitcher());
    EXPECT_FALSE(value.supportsCompactControlEncoding());

    auto badCodec = text;
    // Replaces the first quoted "h264" (6 characters) with "H264". Codec names are matched
    // case-sensitively and the altered text is corrupt.
    badCodec.replace(badCodec.find("\"h264\""), 6, "\"H264\"");
    expectError(DecodingError::Code::dataCorrupted, [&] { decodeJson<HelloAck>(badCodec); });
}

TEST(AuthResult, Validation) {
    // A failure termination that passes. Below it is a delayed retry with no delay, which fails
    // the termination check.
    const Termination refused{.code = TerminationCode::authenticationFailed,
                              .retryDisposition = RetryDisposition::retry};
    const Termination delayedWithoutDelay{.code = TerminationCode::hostBusy,
                                          .retryDisposition = RetryDisposition::retryAfterDelay};
    struct Case {
        const char* name;
        AuthResult value;
        ExpectedError expected;
    };
    // Success needs a proof of exactly 32 bytes and no termination. An empty or absent proof
    // breaks the result rule, while a wrong length breaks the length rule. Failure needs a valid
    // termination and no proof, not even an empty one.
    const Case cases[] = {
        {"success with a 32-byte proof", {.didSucceed = true, .hostProof = Bytes(32)}, passes},
        {"success with a 31-byte proof",
         {.didSucceed = true, .hostProof = Bytes(31)},
         Code::invalidAuthenticationValueLength},
        {"success with an empty proof",
         {.didSucceed = true, .hostProof = Bytes{}},
         Code::invalidAuthenticationResult},
        {"success without a proof", {.didSucceed = true}, Code::invalidAuthenticationResult},
        {"success with a termination",
         {.didSucceed = true, .termination = refused, .hostProof = Bytes(32)},
         Code::invalidAuthenticationResult},
        {"failure with a valid termination", {.didSucceed = false, .termination = refused}, passes},
        {"failure with an invalid termination",
         {.didSucceed = false, .termination = delayedWithoutDelay},
         TerminationValidationError::Code::retryDelayRequired},
        {"failure without a termination", {.didSucceed = false}, Code::invalidAuthenticationResult},
        {"failure with an empty proof",
         {.didSucceed = false, .termination = refused, .hostProof = Bytes{}},
         Code::invalidAuthenticationResult},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        expectError(testCase.expected, [&] { testCase.value.validate(); });
        expectError(testCase.expected, [&] { encodeJson(testCase.value); });
    }
    // Decoding checks as well: a failure without a termination cannot be read.
    expectError(Code::invalidAuthenticationResult,
                [] { decodeJson<AuthResult>(std::string_view(R"({"didSucceed":false})")); });
    expectError(TerminationValidationError::Code::retryDelayRequired, [] {
        decodeJson<AuthResult>(
            std::string_view(R"({"didSucceed":false,"termination":{"code":8,"retryDisposition":2}})"));
    });
}

TEST(AuthenticationValues, ExactLengthOnTheWire) {
    // Challenges and responses must be exactly 32 bytes, and even 0 fails with the length error.
    for (std::size_t length : {0u, 31u, 32u, 33u}) {
        SCOPED_TRACE(length);
        // passes is wrapped explicitly so both branches of the conditional share the ExpectedError
        // type.
        const ExpectedError expected =
            length == 32 ? ExpectedError(passes) : Code::invalidAuthenticationValueLength;
        expectError(expected, [&] {
            ControlMessage::make<ControlMessageKind::authenticationChallenge>({Bytes(length)})
                .validateForWire(false);
        });
        expectError(expected, [&] {
            ControlMessage::make<ControlMessageKind::authenticationResponse>({Bytes(length)})
                .validateForWire(false);
        });
    }
}

}  // namespace
}  // namespace olvista
