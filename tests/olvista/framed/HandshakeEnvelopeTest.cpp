/*
 * Tests the envelope that seals the hello and its acknowledgment under a key derived from the
 * pairing secret. Key derivation and sealed output are pinned to golden vectors, using injected
 * randomness for the seal nonces. The host side resolves a sealed hello through a lookup
 * identifier computed over its paired table. A hello it cannot attribute becomes a substitute that
 * records nothing, while malformed, foreign or inconsistent envelopes raise codec errors. The last
 * test runs a whole framed session: enveloped hellos first, then directional encrypted records
 * once both sides authenticate.
 */
#include <gtest/gtest.h>

#include "olvista/core/Base64.hpp"
#include "olvista/core/ClientLookupIdentity.hpp"
#include "olvista/framed/HandshakeEnvelope.hpp"
#include "olvista/framed/HandshakeEnvelopeContext.hpp"
#include "tests/fakes/DeterministicRandom.hpp"
#include "tests/olvista/framed/FramedHandshakeTestSupport.hpp"
#include "tests/olvista/framed/FramedTestSupport.hpp"
#include "tests/olvista/framed/golden/FramedGoldenVectors.hpp"
#include "tests/support/Hex.hpp"

namespace olvista {
namespace {

using namespace framedtest;
using testsupport::fromHex;
using Kind = ControlMessageKind;
using Code = CodecError::Code;
using platform::SecureBytes;

// Drops the leading byte so only the JSON text reaches the envelope; `payload` must hold at least
// one byte.
std::span<const std::uint8_t> jsonOf(const Bytes& payload) {
    return std::span<const std::uint8_t>(payload).subspan(1);
}

// The host's resolver over a table of paired clients, counting its calls.
struct PairedTable {
    // Starts with the golden client; tests clear or edit it to model unpaired or re-paired
    // clients.
    std::map<std::string, HandshakeBytes> secrets{{clientIdentifier(), pairingSecret()}};

    // The returned resolver captures `this`, so the table must outlive every context given the
    // resolver.
    HandshakeEnvelopeContext::ClientLookupResolver resolver() {
        return [this](std::string_view lookup) -> std::optional<ClientLookupCredential> {
            // The credential table is rebuilt from the current `secrets` on every call, so edits
            // made after the resolver was handed out take effect at the next lookup.
            std::map<std::string, SecureBytes> table;
            for (const auto& [client, secret] : secrets) {
                table.emplace(client, SecureBytes(secret));
            }
            auto credentials = ClientLookupIdentity::credentials(hostIdentifier(), table);
            const auto found = credentials.find(std::string(lookup));
            if (found == credentials.end()) {
                return std::nullopt;
            }
            // Returns a copy so the context owns its credential independently of the table built
            // for this call.
            return found->second.copy();
        };
    }
};

control_message::Hello goldenHello() {
    return control_message::Hello{
        .supportedVersions = {1},
        .clientName = "Client",
        .clientIdentifier = clientIdentifier(),
        .supportedDecoders = {"h264"},
        .supportedAudioDecoders = {},
        .wantsDisplayHidden = false,
        .wantsHostCursorHidden = false,
        .supportedFeatures = {},
        .clientNonce = fromHex(framedgolden::clientNonce),
        .clientEphemeralPublicKey = fromHex(framedgolden::clientEphemeralPublicKey),
        .purpose = SessionHandshakePurpose::session,
    };
}

control_message::HelloAck goldenHelloAck() {
    return control_message::HelloAck{.chosenVersion = 1,
                                     .hostName = "Host",
                                     .hostIdentifier = hostIdentifier(),
                                     .availableDisplays = {},
                                     .selectedCodec = VideoCodec::h264,
                                     .selectedAudioCodec = std::nullopt,
                                     .hostPublicKey = std::nullopt,
                                     .hostNonce = fromHex(framedgolden::hostNonce),
                                     .hostEphemeralPublicKey = std::nullopt,
                                     .identitySignature = std::nullopt,
                                     .hostSecretProof = std::nullopt,
                                     .selectedFeatures = {},
                                     .purpose = SessionHandshakePurpose::session};
}

// Pins both envelope keys and the client lookup identifier to known answers. The hello key depends
// on the secret and client nonce, the acknowledgment key also on the host nonce, and the lookup on
// both identifiers and the secret.
TEST(HandshakeEnvelopeTest, EnvelopeKeysMatchKnownAnswers) {
    const Bytes secret = pairingSecret();
    const Bytes clientNonce = fromHex(framedgolden::clientNonce);
    EXPECT_EQ(HandshakeEnvelope::helloKey(secret, clientNonce),
              SecureBytes(fromHex(framedgolden::helloEnvelopeKey)));
    EXPECT_EQ(HandshakeEnvelope::helloAckKey(secret, clientNonce, fromHex(framedgolden::hostNonce)),
              SecureBytes(fromHex(framedgolden::helloAckEnvelopeKey)));
    EXPECT_EQ(ClientLookupIdentity::identifier(clientIdentifier(), hostIdentifier(), secret),
              framedgolden::clientLookupIdentifier);
}

TEST(HandshakeEnvelopeTest, SealedHelloAndHelloAckMatchKnownAnswersBothWays) {
    platform::DeterministicRandom clientRandom;
    // Queuing the golden envelope nonce makes the sealed bytes reproducible, so the whole sealed
    // hello can be compared byte for byte.
    clientRandom.enqueue(fromHex(framedgolden::helloEnvelopeNonce));
    HandshakeEnvelopeContext client(SecureBytes(pairingSecret()), hostIdentifier(), clientRandom);
    EXPECT_EQ(client.seal(goldenHello(), fromHex(framedgolden::helloPlainPayload)),
              fromHex(framedgolden::sealedHelloPayload));
    // The client keeps the nonce from the hello it sealed; it needs it later to derive the
    // acknowledgment key.
    EXPECT_EQ(client.recordedClientNonce(), fromHex(framedgolden::clientNonce));

    PairedTable paired;
    platform::DeterministicRandom hostRandom;
    hostRandom.enqueue(fromHex(framedgolden::helloAckEnvelopeNonce));
    // The host opens with the resolver alone; it learns who the client is only from the lookup
    // identifier inside the envelope.
    HandshakeEnvelopeContext host(paired.resolver(), hostRandom);
    const Bytes sealedHello = fromHex(framedgolden::sealedHelloPayload);
    EXPECT_EQ(host.openHello(jsonOf(sealedHello)), goldenHello());
    EXPECT_EQ(host.recordedClientIdentifier(), clientIdentifier());
    EXPECT_EQ(host.recordedClientLookupIdentifier(), framedgolden::clientLookupIdentifier);
    // After a successful open, the host can hand the secret the envelope was opened with to its
    // handshake.
    EXPECT_EQ(host.authenticatedCredential(clientIdentifier()), SecureBytes(pairingSecret()));

    EXPECT_EQ(host.seal(goldenHelloAck(), fromHex(framedgolden::helloAckPlainPayload)),
              fromHex(framedgolden::sealedHelloAckPayload));
    const Bytes sealedAck = fromHex(framedgolden::sealedHelloAckPayload);
    // Opening succeeds only because this client sealed the hello first and so holds the client
    // nonce the acknowledgment key needs.
    EXPECT_EQ(client.openHelloAck(jsonOf(sealedAck)), goldenHelloAck());
}

// A substitute uses the lookup string as both identifier and name and offers version 1 with no
// decoders or features. It keeps the client nonce and has no ephemeral key.
void expectSubstitute(const control_message::Hello& hello, const std::string& lookup) {
    EXPECT_EQ(hello.clientIdentifier, lookup);
    EXPECT_EQ(hello.clientName, lookup);
    EXPECT_EQ(hello.supportedVersions, std::vector<std::uint16_t>{1});
    EXPECT_TRUE(hello.supportedDecoders.empty());
    EXPECT_TRUE(hello.supportedFeatures.empty());
    EXPECT_EQ(hello.clientNonce, fromHex(framedgolden::clientNonce));
    EXPECT_EQ(hello.clientEphemeralPublicKey, std::nullopt);
}

std::string withLookup(std::string json, const std::string& replacement) {
    const std::string lookup(framedgolden::clientLookupIdentifier);
    // `json` must contain the golden lookup; otherwise `find` gives `npos` and `replace` throws
    // `std::out_of_range`.
    json.replace(json.find(lookup), lookup.size(), replacement);
    return json;
}

TEST(HandshakeEnvelopeTest, AnUnattributableHelloBecomesASubstituteAndRecordsNothing) {
    const Bytes sealed = fromHex(framedgolden::sealedHelloPayload);
    const std::string json(sealed.begin() + 1, sealed.end());
    const std::string lookup(framedgolden::clientLookupIdentifier);
    struct Case {
        const char* name;
        std::function<void(PairedTable&)> pairing;
        std::string json;
        std::string expectedLookup;
    };
    // Four ways the host cannot attribute a hello. The client is missing, or it is paired under
    // another secret. The lookup keeps its length but has its first four characters changed, or it
    // is one character longer.
    const std::vector<Case> cases{
        {"unknown client", [](PairedTable& table) { table.secrets.clear(); }, json, lookup},
        {"wrong secret", [](PairedTable& table) { table.secrets.begin()->second = HandshakeBytes(32, 0x99); },
         json, lookup},
        {"lookup without its prefix", [](PairedTable&) {}, withLookup(json, "xx1_" + lookup.substr(4)),
         "xx1_" + lookup.substr(4)},
        {"lookup of another length", [](PairedTable&) {}, withLookup(json, lookup + "A"), lookup + "A"},
    };
    for (const auto& [name, pairing, text, expectedLookup] : cases) {
        SCOPED_TRACE(name);
        PairedTable paired;
        pairing(paired);
        HandshakeEnvelopeContext host(paired.resolver());
        expectSubstitute(host.openHello(testsupport::bytesOf(text)), expectedLookup);
        // Besides returning a substitute, the host records no client, holds no durable secret and
        // yields no credential, under either name.
        EXPECT_EQ(host.recordedClientIdentifier(), std::nullopt);
        EXPECT_FALSE(host.holdsDurableSecret());
        EXPECT_EQ(host.authenticatedCredential(expectedLookup), std::nullopt);
        EXPECT_EQ(host.authenticatedCredential(clientIdentifier()), std::nullopt);
    }
    // The host handshake then refuses it as it refuses an unpaired client.
    PairedTable nobody;
    nobody.secrets.clear();
    auto context = std::make_shared<HandshakeEnvelopeContext>(nobody.resolver());
    FrameCodec::Decoder decoder(FrameCodec::preAuthenticationMaxPayloadLength);
    decoder.setHandshakeEnvelope(context);
    const auto messages = decoder.feed(record(sealed));
    ASSERT_EQ(messages.size(), 1u);
    HostHandshake host(
        HandshakeIdentity{
            .name = "Host", .identifier = hostIdentifier(), .supportedVersions = {ProtocolVersion::v1}},
        HostCapabilities{.displays = {},
                         .supportedCodecs = {VideoCodec::h264},
                         .supportedAudioCodecs = {},
                         .supportsClientAppSwitcher = false},
        SessionHandshakePurpose::session,
        [context](std::string_view client) { return context->authenticatedCredential(client); },
        [](std::span<const std::uint8_t> bytes) { return hostSigningKey().sign(bytes); }, hostPublicKey(),
        true, std::nullopt, [] { return Challenge::generate(); });
    const auto replies = host.receive(*messages[0].getIf<ControlMessage>());
    ASSERT_EQ(replies.size(), 1u);
    // The refusal carries `pairingRequired`, so the client cannot tell an unattributable envelope
    // from an unpaired client.
    EXPECT_EQ(replies[0].payload<Kind::close>().termination.code, TerminationCode::pairingRequired);
}

TEST(HandshakeEnvelopeTest, BrokenOrForeignRecordsAreInvalid) {
    PairedTable paired;
    const Bytes sealed = fromHex(framedgolden::sealedHelloPayload);
    const std::string json(sealed.begin() + 1, sealed.end());
    std::string seventeen = json;
    // The replaced text is exactly 23 characters, the whole `"supportedVersions":[1]` member, and
    // it becomes a seventeen-entry list.
    seventeen.replace(seventeen.find("\"supportedVersions\":[1]"), 23,
                      "\"supportedVersions\":[17,16,15,14,13,12,11,10,9,8,7,6,5,4,3,2,1]");
    // Hand-built with a valid lookup and a fixed nonce string but only 27 bytes of sealed data.
    const std::string shortSealed =
        R"({"data":{"clientLookupIdentifier":")" + std::string(framedgolden::clientLookupIdentifier) +
        R"(","clientNonce":"ERERERERERERERERERERERERERERERERERERERERERE=","sealed":")" +
        Base64::encode(Bytes(27, 1)) + R"(","supportedVersions":[1]},"type":"hello"})";
    std::string otherType = json;
    // The 14 characters replaced are exactly `"type":"hello"`.
    otherType.replace(otherType.find("\"type\":\"hello\""), 14, "\"type\":\"ping\"");
    for (const auto& [name, text] : std::vector<std::pair<const char*, std::string>>{
             {"17 versions", seventeen},
             {"27 sealed bytes", shortSealed},
             {"another type", otherType},
             {"a plain hello", encodeJson(ControlMessage::make<Kind::hello>(goldenHello()))},
             {"not JSON", "{"},
         }) {
        // A fresh context per case, so no state from a refused record carries into the next.
        HandshakeEnvelopeContext host(paired.resolver());
        expectCodecError(
            codecError(Code::invalidHandshakeEnvelope),
            [&, &text = text] { host.openHello(testsupport::bytesOf(text)); }, name);
    }
    // A context without a resolver opens no hello.
    HandshakeEnvelopeContext client(SecureBytes(pairingSecret()), hostIdentifier());
    // The client-side constructor takes a secret and no resolver, so opening a hello fails at
    // once.
    expectCodecError(codecError(Code::invalidHandshakeEnvelope), [&] { client.openHello(jsonOf(sealed)); });
    // Through a decoder, a plain hello is refused the same way.
    auto context = std::make_shared<HandshakeEnvelopeContext>(paired.resolver());
    FrameCodec::Decoder decoder(FrameCodec::preAuthenticationMaxPayloadLength);
    decoder.setHandshakeEnvelope(context);
    // A decoder carrying an envelope refuses an unsealed hello record with the same code as the
    // direct call.
    expectCodecError(codecError(Code::invalidHandshakeEnvelope), [&] {
        decoder.feed(FrameCodec::encode(ControlMessage::make<Kind::hello>(goldenHello()), false, nullptr));
    });
    // Other kinds pass an envelope untouched.
    EXPECT_EQ(decoder.feed(FrameCodec::encode(closeMessage(), false, context)),
              std::vector<WireMessage>{closeMessage()});
}

// Each case seals a changed inner hello under an envelope built from the golden hello. The host
// must refuse the disagreement and record no client identifier.
TEST(HandshakeEnvelopeTest, AnAuthenticEnvelopeMustAgreeWithTheHelloInside) {
    struct Case {
        const char* name;
        std::function<void(control_message::Hello&)> change;
    };
    const std::vector<Case> cases{
        {"another client", [](auto& hello) { hello.clientIdentifier = "bc1_" + std::string(43, 'A'); }},
        {"other versions",
         [](auto& hello) {
             hello.supportedVersions = {2, 1};
         }},
        {"another nonce", [](auto& hello) { hello.clientNonce = HandshakeBytes(32, 0x12); }},
        {"no nonce", [](auto& hello) { hello.clientNonce.reset(); }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        auto inner = goldenHello();
        change(inner);
        HandshakeEnvelopeContext client(SecureBytes(pairingSecret()), hostIdentifier());
        // The outer fields come from `goldenHello()` while the payload is the changed `inner`, so
        // the authentic envelope and its contents differ by one field.
        const Bytes sealed =
            client.seal(goldenHello(),
                        FrameCodec::encodePayload(ControlMessage::make<Kind::hello>(inner), false, nullptr));
        PairedTable paired;
        HandshakeEnvelopeContext host(paired.resolver());
        expectCodecError(codecError(Code::invalidHandshakeEnvelope), [&] { host.openHello(jsonOf(sealed)); });
        EXPECT_EQ(host.recordedClientIdentifier(), std::nullopt);
    }
}

TEST(HandshakeEnvelopeTest, SealingNeedsItsKeyMaterial) {
    PairedTable paired;
    HandshakeEnvelopeContext host(paired.resolver());
    const Bytes ackPayload = fromHex(framedgolden::helloAckPlainPayload);
    // A host that has opened no hello has no client nonce, so it cannot derive the acknowledgment
    // key.
    expectCodecError(codecError(Code::invalidHandshakeEnvelope),
                     [&] { host.seal(goldenHelloAck(), ackPayload); });
    // A host context has no secret to seal a hello with, though it records the nonce first.
    expectCodecError(codecError(Code::invalidHandshakeEnvelope),
                     [&] { host.seal(goldenHello(), ackPayload); });
    // The failed seal still stored the hello's nonce, showing that recording happens before the
    // secret check.
    EXPECT_EQ(host.recordedClientNonce(), fromHex(framedgolden::clientNonce));

    HandshakeEnvelopeContext client(SecureBytes(pairingSecret()), hostIdentifier());
    auto noNonce = goldenHello();
    // A 31-byte client nonce is refused.
    noNonce.clientNonce->resize(31);
    expectCodecError(codecError(Code::invalidHandshakeEnvelope), [&] { client.seal(noNonce, ackPayload); });
    // A 16-byte pairing secret is refused.
    HandshakeEnvelopeContext shortSecret(SecureBytes(HandshakeBytes(16, 1)), hostIdentifier());
    expectCodecError(codecError(Code::invalidHandshakeEnvelope),
                     [&] { shortSecret.seal(goldenHello(), ackPayload); });
    const Bytes huge(262'145, 1);
    // An oversized payload fails with its own code carrying the length 262,145, not the generic
    // envelope error.
    expectCodecError(CodecError::controlPayloadTooLarge(262'145), [&] { client.seal(goldenHello(), huge); });
    // A client that has sealed no hello cannot open an acknowledgment.
    HandshakeEnvelopeContext fresh(SecureBytes(pairingSecret()), hostIdentifier());
    const Bytes sealedAck = fromHex(framedgolden::sealedHelloAckPayload);
    expectCodecError(codecError(Code::invalidHandshakeEnvelope),
                     [&] { fresh.openHelloAck(jsonOf(sealedAck)); });
}

// A different secret gives a distinct code, `handshakeEnvelopeRejected`, which separates an
// authentication failure from a malformed envelope.
TEST(HandshakeEnvelopeTest, AnAcknowledgmentUnderAnotherSecretIsRejected) {
    HandshakeEnvelopeContext client(SecureBytes(HandshakeBytes(32, 0x99)), hostIdentifier());
    client.seal(goldenHello(), fromHex(framedgolden::helloPlainPayload));
    const Bytes sealedAck = fromHex(framedgolden::sealedHelloAckPayload);
    expectCodecError(codecError(Code::handshakeEnvelopeRejected),
                     [&] { client.openHelloAck(jsonOf(sealedAck)); });
}

// The credential is not cached at open time. Each query asks the resolver again, so an identifier
// never seen gets nothing. Once the table's secret changes, the client that opened successfully
// also gets nothing.
TEST(HandshakeEnvelopeTest, TheAuthenticatedCredentialFollowsTheResolver) {
    PairedTable paired;
    HandshakeEnvelopeContext host(paired.resolver());
    host.openHello(jsonOf(fromHex(framedgolden::sealedHelloPayload)));
    EXPECT_EQ(host.authenticatedCredential(clientIdentifier()), SecureBytes(pairingSecret()));
    EXPECT_EQ(host.authenticatedCredential("bc1_" + std::string(43, 'A')), std::nullopt);
    paired.secrets.begin()->second = HandshakeBytes(32, 0x98);
    EXPECT_EQ(host.authenticatedCredential(clientIdentifier()), std::nullopt);
}

TEST(HandshakeEnvelopeTest, AFramedSessionSealsItsHellosThenItsRecords) {
    PairedTable paired;
    auto hostContext = std::make_shared<HandshakeEnvelopeContext>(paired.resolver());
    auto clientContext =
        std::make_shared<HandshakeEnvelopeContext>(SecureBytes(pairingSecret()), hostIdentifier());
    // Built only to borrow its capabilities for the enveloped host below.
    HostHandshake host = makeHost(pairedClient());
    HostHandshake enveloped(
        HandshakeIdentity{
            .name = "Host", .identifier = hostIdentifier(), .supportedVersions = {ProtocolVersion::v1}},
        host.capabilities(), SessionHandshakePurpose::session,
        [hostContext](std::string_view client) { return hostContext->authenticatedCredential(client); },
        [](std::span<const std::uint8_t> bytes) { return hostSigningKey().sign(bytes); }, hostPublicKey(),
        true, std::nullopt, [] { return Challenge::generate(); });
    ClientHandshake client(clientConfiguration());

    FrameCodec::Encoder hostEncoder;
    // The host decoder starts at the pre-authentication limit and is raised after the handshake,
    // so oversized records cannot reach it before then.
    FrameCodec::Decoder hostDecoder(FrameCodec::preAuthenticationMaxPayloadLength);
    hostDecoder.setHandshakeEnvelope(hostContext);
    FrameCodec::Encoder clientEncoder;
    clientEncoder.setHandshakeEnvelope(clientContext);
    FrameCodec::Decoder clientDecoder(FrameCodec::maxPayloadLength);
    clientDecoder.setHandshakeEnvelope(clientContext);

    const auto sendToHost = [&](const ControlMessage& message) {
        const Bytes bytes = clientEncoder.encode(message);
        const auto received = hostDecoder.feed(bytes);
        EXPECT_EQ(received.size(), 1u);
        return enveloped.receive(*received.at(0).getIf<ControlMessage>());
    };
    const auto sendToClient = [&](const ControlMessage& message) {
        // The host frames each message with its context before `protect`, so acknowledgments leave
        // sealed.
        const Bytes bytes = hostEncoder.protect(FrameCodec::encode(message, true, hostContext));
        const auto received = clientDecoder.feed(bytes);
        EXPECT_EQ(received.size(), 1u);
        return client.receive(*received.at(0).getIf<ControlMessage>());
    };

    const auto hello = client.start();
    const Bytes onTheWire = clientEncoder.encode(hello);
    const std::string wireText(onTheWire.begin(), onTheWire.end());
    // Neither the client identifier nor its name may appear on the wire, because the envelope
    // hides them.
    EXPECT_EQ(wireText.find(clientIdentifier()), std::string::npos);
    EXPECT_EQ(wireText.find("Client"), std::string::npos);

    const auto replies = sendToHost(hello);
    ASSERT_EQ(replies.size(), 2u);
    // The exchange follows the same order as `runToAuthenticated`, but every message crosses the
    // encoders and decoders.
    EXPECT_EQ(sendToClient(replies[0]), std::nullopt);
    const auto answer = sendToClient(replies[1]);
    ASSERT_TRUE(answer.has_value());
    const auto result = sendToHost(*answer);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(sendToClient(result[0]), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<HostHandshake::Authenticated>(enveloped.state()));
    ASSERT_TRUE(std::holds_alternative<ClientHandshake::Authenticated>(client.state()));

    const auto& hostKeys = *enveloped.sessionEncryptionKeys();
    const auto& clientKeys = *client.sessionEncryptionKeys();
    // Each side encrypts with its outgoing key and decrypts with the incoming one, tagged by
    // direction, so records cannot be reflected back to their sender.
    hostDecoder.setMaximumPayloadLength(FrameCodec::maxPayloadLength);
    hostEncoder.setEncryptionKey(hostKeys.hostToClient().copy(), FrameCodec::RecordDirection::hostToClient);
    hostDecoder.setDecryptionKey(hostKeys.clientToHost().copy(), FrameCodec::RecordDirection::clientToHost);
    clientEncoder.setEncryptionKey(clientKeys.clientToHost().copy(),
                                   FrameCodec::RecordDirection::clientToHost);
    clientDecoder.setDecryptionKey(clientKeys.hostToClient().copy(),
                                   FrameCodec::RecordDirection::hostToClient);

    const WireMessage frame =
        VideoFramePayload{.presentationTimestamp = 3, .isKeyframe = true, .encodedData = {7, 7}};
    // A video frame and an input event each round-trip intact in their own direction once
    // encryption is on.
    EXPECT_EQ(clientDecoder.feed(hostEncoder.encode(frame)), std::vector<WireMessage>{frame});
    EXPECT_EQ(hostDecoder.feed(clientEncoder.encode(mouseMove(4, 5))),
              std::vector<WireMessage>{mouseMove(4, 5)});
}

}  // namespace
}  // namespace olvista
