/*
 * Pins the session handshake's security computations to known-answer vectors: the transcript's
 * byte encoding and hash, the two directional session keys, and the payloads behind the host
 * identity signature and three HMAC-SHA256 proofs. Most checks start from one golden transcript.
 * Tests copy it and change a field to probe encoding details, the order in which validation errors
 * are raised before hashing, and the JSON round trip. The vectors' transcript hash is shown equal
 * to the golden transcript's own hash, and it is the input the key and proof derivations take.
 */
#include <gtest/gtest.h>

#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/ProtocolNegotiationError.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/framed/SessionHandshakeSecurity.hpp"
#include "platform/crypto/HmacSha256.hpp"
#include "tests/olvista/framed/golden/FramedGoldenVectors.hpp"
#include "tests/olvista/messages/ExpectedError.hpp"
#include "tests/support/Hex.hpp"

namespace olvista {
namespace {

using testsupport::fromHex;
using Bytes = std::vector<std::uint8_t>;
using Security = SessionHandshakeSecurity;
using testing::expectError;
using testing::negotiation;
using testing::passes;
using testing::wire;
using NegotiationCode = ProtocolNegotiationError::Code;
using WireCode = ProtocolWireValidationError::Code;

// The transcript the outside script encodes.
Security::Transcript goldenTranscript() {
    return {
        .selectedVersion = 1,
        .clientSupportedVersions = {1},
        .clientSupportedFeatures = {"compact-control-encoding", "focus-context", "video-chunks"},
        .selectedFeatures = {"focus-context", "video-chunks"},
        .clientName = "Client",
        .clientIdentifier = std::string(framedgolden::clientIdentifier),
        .clientSupportedDecoders = {"hevc", "h264"},
        .clientSupportedAudioDecoders = {"pcm-s16le"},
        .clientWantsDisplayHidden = true,
        .clientWantsHostCursorHidden = false,
        .clientNonce = fromHex(framedgolden::clientNonce),
        .clientEphemeralPublicKey = fromHex(framedgolden::clientEphemeralPublicKey),
        .hostName = "Host",
        .hostIdentifier = std::string(framedgolden::hostIdentifier),
        .hostPublicKey = fromHex(framedgolden::hostPublicKey),
        .hostNonce = fromHex(framedgolden::hostNonce),
        .hostEphemeralPublicKey = fromHex(framedgolden::hostEphemeralPublicKey),
        .hostDisplays =
            {{.id = "display-1", .name = "Built-in", .width = 2560, .height = 1600, .scaleFactor = 2.0}},
        .selectedCodec = control_message::VideoCodec::hevc,
        .selectedAudioCodec = SystemAudioCodec::linearPCMInt16,
    };
}

// Copies the fixed-size hash into a byte vector so it can be compared with a hex-decoded vector.
Bytes bytesOf(const Security::TranscriptHash& hash) {
    return {hash.begin(), hash.end()};
}

TEST(SessionHandshakeSecurityTest, TranscriptBytesAndHashMatchKnownAnswers) {
    EXPECT_EQ(Security::encode(goldenTranscript()), fromHex(framedgolden::transcript));
    EXPECT_EQ(bytesOf(Security::transcriptHash(goldenTranscript())), fromHex(framedgolden::transcriptHash));
}

TEST(SessionHandshakeSecurityTest, SessionKeysMatchKnownAnswers) {
    const Bytes shared = fromHex(framedgolden::x25519SharedSecret);
    const Bytes secret = fromHex(framedgolden::pairingSecret);
    const Bytes hash = fromHex(framedgolden::transcriptHash);
    // The same inputs with the two direction labels give the two keys. Only the label separates
    // them, and the inequality below confirms that they differ.
    const auto clientToHost = Security::deriveSessionKey(shared, secret, hash, "client-to-host");
    const auto hostToClient = Security::deriveSessionKey(shared, secret, hash, "host-to-client");
    EXPECT_EQ(clientToHost, platform::SecureBytes(fromHex(framedgolden::sessionKeyClientToHost)));
    EXPECT_EQ(hostToClient, platform::SecureBytes(fromHex(framedgolden::sessionKeyHostToClient)));
    // deriveSessionKeys must agree with the two single derivations and give equal results for
    // equal inputs. Any other pairing secret must change the key.
    const auto keys = Security::deriveSessionKeys(shared, secret, hash);
    EXPECT_EQ(keys.clientToHost(), clientToHost);
    EXPECT_EQ(keys.hostToClient(), hostToClient);
    EXPECT_FALSE(keys.clientToHost() == keys.hostToClient());
    EXPECT_EQ(Security::deriveSessionKeys(shared, secret, hash), keys);
    const Bytes otherSecret(32, 0x45);
    EXPECT_FALSE(Security::deriveSessionKey(shared, otherSecret, hash, "client-to-host") == clientToHost);
}

TEST(SessionHandshakeSecurityTest, TheFourProofsMatchKnownAnswers) {
    const Bytes hash = fromHex(framedgolden::transcriptHash);
    const Bytes secret = fromHex(framedgolden::pairingSecret);
    // The identity proof is a signature over a payload built from the transcript hash, checked
    // with the host public key from the vectors.
    const auto identityPayload = Security::hostIdentityProofPayload(hash);
    EXPECT_EQ(identityPayload, fromHex(framedgolden::identityProofPayload));
    EXPECT_TRUE(HostPublicIdentity::verify(fromHex(framedgolden::identitySignature), identityPayload,
                                           fromHex(framedgolden::hostPublicKey)));
    // The other three proofs are HMAC-SHA256 codes keyed with the pairing secret, each over a
    // payload that takes the transcript hash.
    const auto code = [&](const Bytes& payload) {
        const auto mac = platform::HmacSha256::compute(secret, payload);
        return Bytes(mac.begin(), mac.end());
    };
    EXPECT_EQ(code(Security::hostSecretProofPayload(hash)), fromHex(framedgolden::hostSecretProof));
    const Bytes clientCode = fromHex(framedgolden::clientAuthenticationCode);
    EXPECT_EQ(code(Security::clientAuthenticationPayload(hash, fromHex(framedgolden::challengeNonce))),
              clientCode);
    // The host completion payload takes the client's authentication code, so the host's final
    // proof depends on the exact code the client sent.
    EXPECT_EQ(code(Security::hostCompletionPayload(hash, clientCode)),
              fromHex(framedgolden::hostCompletionProof));
}

TEST(SessionHandshakeSecurityTest, EncodingDetails) {
    auto transcript = goldenTranscript();
    const Bytes withAudio = Security::encode(transcript);
    // The encoding ends with the selected audio codec as a four-byte length, 9 here, followed by
    // the nine bytes of its name. Comparing from the end checks that tail.
    const Bytes audioTail{0, 0, 0, 9, 'p', 'c', 'm', '-', 's', '1', '6', 'l', 'e'};
    EXPECT_TRUE(std::equal(audioTail.rbegin(), audioTail.rend(), withAudio.rbegin()));
    transcript.selectedAudioCodec.reset();
    // With no audio codec, the encoding ends in four zero bytes, where that length would go.
    const Bytes withoutAudio = Security::encode(transcript);
    EXPECT_TRUE(std::equal(withoutAudio.end() - 4, withoutAudio.end(), Bytes{0, 0, 0, 0}.begin()));

    // The encoding opens with a 35-byte label. The fixed eight bytes in head are expected right
    // after it.
    const std::size_t labelLength = 35;
    const Bytes head{0, 1, 0, 0, 0, 1, 0, 1};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), withAudio.begin() + labelLength));

    // The display's scale factor is its IEEE-754 bit pattern, after width and height.
    const Bytes displayTail{0, 0, 0,    0,    0,    0, 0x0A, 0x00, 0, 0, 0, 0,
                            0, 0, 0x06, 0x40, 0x40, 0, 0,    0,    0, 0, 0, 0};
    EXPECT_NE(std::search(withAudio.begin(), withAudio.end(), displayTail.begin(), displayTail.end()),
              withAudio.end());

    // Flipping a single boolean must change the hash, so that preference flag reaches the encoded
    // bytes.
    auto flipped = goldenTranscript();
    flipped.clientWantsHostCursorHidden = true;
    EXPECT_NE(Security::transcriptHash(flipped), Security::transcriptHash(goldenTranscript()));
}

// Validation runs inside transcriptHash before anything is hashed, and the first rule that fails
// decides the error.
TEST(SessionHandshakeSecurityTest, ChecksBeforeHashingInTheirOrder) {
    using T = Security::Transcript;
    struct Case {
        const char* name;
        std::function<void(T&)> change;
        testing::ExpectedError expected;
    };
    const control_message::DisplayInfo display{
        .id = "d", .name = "n", .width = 1, .height = 1, .scaleFactor = 1};
    const std::vector<Case> cases{
        {"golden", [](T&) {}, passes},
        {"version 2 of [2, 1]",
         [](T& t) {
             t.selectedVersion = 2;
             t.clientSupportedVersions = {2, 1};
         },
         ProtocolNegotiationError::selectedVersionUnknown(2)},
        {"version 1 of [2]", [](T& t) { t.clientSupportedVersions = {2}; },
         ProtocolNegotiationError::selectedVersionNotOffered(1)},
        {"offer [1, 1] before the selection",
         [](T& t) {
             // The duplicate offer is reported even though the selection of 7 is also wrong, so
             // duplicates are checked before the selected version.
             t.clientSupportedVersions = {1, 1};
             t.selectedVersion = 7;
         },
         ProtocolNegotiationError::duplicateVersion(1)},
        {"feature not offered", [](T& t) { t.selectedFeatures = {"drag-and-drop"}; },
         ProtocolNegotiationError::selectedFeatureNotOffered("drag-and-drop")},
        {"empty client name", [](T& t) { t.clientName.clear(); }, wire(WireCode::peerNameEmpty)},
        {"empty host identifier", [](T& t) { t.hostIdentifier.clear(); },
         wire(WireCode::peerIdentifierEmpty)},
        {"17 codecs",
         [](T& t) {
             // Seventeen audio decoders exceed the codec count limit. The display cases below show
             // that 16 displays pass and 17 fail.
             t.clientSupportedAudioDecoders.clear();
             for (int index = 0; index < 17; ++index) {
                 t.clientSupportedAudioDecoders.push_back("c" + std::to_string(index));
             }
         },
         wire(WireCode::tooManyCodecs)},
        {"17 displays", [&](T& t) { t.hostDisplays.assign(17, display); }, wire(WireCode::tooManyDisplays)},
        {"16 displays", [&](T& t) { t.hostDisplays.assign(16, display); }, passes},
        {"width 0", [](T& t) { t.hostDisplays[0].width = 0; }, wire(WireCode::invalidDisplayMetadata)},
        {"scale 17", [](T& t) { t.hostDisplays[0].scaleFactor = 17; },
         wire(WireCode::invalidDisplayMetadata)},
    };
    // Each case starts from a fresh golden copy, so one case's change never reaches the next.
    for (const auto& [name, change, expected] : cases) {
        auto transcript = goldenTranscript();
        change(transcript);
        SCOPED_TRACE(name);
        expectError(expected, [&] { Security::transcriptHash(transcript); });
    }
}

TEST(SessionHandshakeSecurityTest, TheTranscriptHasAJsonForm) {
    const auto transcript = goldenTranscript();
    const std::string json = encodeJson(transcript);
    // A false flag is still written as a key rather than left out. Decoding the text gives back an
    // equal transcript.
    EXPECT_NE(json.find("\"clientWantsHostCursorHidden\":false"), std::string::npos);
    EXPECT_EQ(decodeJson<Security::Transcript>(json), transcript);
}

}  // namespace
}  // namespace olvista
