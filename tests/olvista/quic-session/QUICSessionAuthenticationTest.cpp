/*
 * Checks the session-authentication transcript, its hash, the derived codes and the verifiers
 * against golden vectors from the handshake test support. TranscriptInputs holds the golden inputs
 * as defaults; a test changes a field and calls make(), and the Transcript constructor validates
 * the inputs and throws. thrown() turns a thrown error into its text, or "none" when nothing is
 * thrown, and the result is compared with text(code) for the expected code. The verifier tests
 * show that wrong lengths make verifiers answer false, while code computations throw on them.
 */
#include <gtest/gtest.h>

#include "olvista/quic-session/LabeledPayload.hpp"
#include "olvista/quic-session/QUICSessionAuthentication.hpp"
#include "tests/olvista/quic-session/QUICErrorText.hpp"
#include "tests/olvista/quic-session/QUICHandshakeTestSupport.hpp"

namespace olvista {
namespace {

using namespace quictest;
using Code = QUICSessionAuthenticationError::Code;
namespace Auth = QUICSessionAuthentication;

// The inputs of the golden transcript; each can be varied.
struct TranscriptInputs {
    // Version 1 is accepted; version 2 is rejected with unsupportedVersion before any other field
    // is checked.
    std::uint16_t version = 1;
    UUID session = sessionIdentifier();
    std::string client = clientIdentifier();
    std::string host = hostIdentifier();
    Bytes publicKey = hostPublicKey();
    Bytes keyDigest = transportKeyDigest();
    std::uint64_t keyGeneration = transportKeyGeneration;
    std::uint64_t listener = listenerGeneration;
    // filled(b) gives 32 bytes of b, as the 31- and 33-byte variants in the cases show by passing
    // an explicit length.
    Bytes clientNonce = filled(0x11);
    Bytes hostNonce = filled(0x22);
    Bytes clientHello = goldenBytes(golden::clientHello);
    Bytes hostHello = goldenBytes(golden::hostHello);
    Bytes exporter = filled(0x33);
    // The default role is lockedAccess, whose encoding is 43 bytes longer than the desktop one
    // (476 against 433).
    QUICEndpointRole role = QUICEndpointRole::lockedAccess;

    Auth::Transcript make() const {
        // The arguments are passed in constructor order, and the constructor applies the checks
        // exercised in TranscriptChecksInOrder.
        return Auth::Transcript(version, session, client, host, publicKey, keyDigest, keyGeneration, listener,
                                clientNonce, hostNonce, clientHello, hostHello, exporter, role);
    }
};

// The pairing secret is 32 bytes; a 31-byte secret is rejected by the code computations and makes
// the verifiers return false.
const Bytes pairingSecret = filled(0x44);

TEST(QUICSessionAuthenticationTest, TranscriptAndCodesMatchIndependentlyComputedVectors) {
    const Auth::Transcript transcript = TranscriptInputs{}.make();
    EXPECT_EQ(transcript.encodedBytes().size(), 476u);
    EXPECT_EQ(testsupport::toHex(transcript.encodedBytes()), golden::transcript);
    EXPECT_EQ(testsupport::toHex(transcript.hash()), golden::transcriptHash);
    EXPECT_EQ(transcript.hostPublicKey(), hostPublicKey());

    // The client code is computed before the completion code because hostCompletionCode takes the
    // client's code as an input.
    const auto hostSecret = Auth::hostSecretCode(transcript, pairingSecret);
    const auto clientCode = Auth::clientAuthenticationCode(transcript, pairingSecret);
    const auto completion = Auth::hostCompletionCode(transcript, clientCode.view(), pairingSecret);
    EXPECT_EQ(testsupport::toHex(hostSecret.view()), golden::hostSecretCode);
    EXPECT_EQ(testsupport::toHex(clientCode.view()), golden::clientAuthenticationCode);
    EXPECT_EQ(testsupport::toHex(completion.view()), golden::hostCompletionCode);

    EXPECT_TRUE(Auth::verifyHostSecret(hostSecret.view(), transcript, pairingSecret));
    EXPECT_TRUE(Auth::verifyClientAuthentication(clientCode.view(), transcript, pairingSecret));
    EXPECT_TRUE(Auth::verifyHostCompletion(completion.view(), transcript, clientCode.view(), pairingSecret));
    // Signed outside the project over the identity payload of the same transcript.
    EXPECT_TRUE(Auth::verifyHostIdentity(goldenBytes(golden::handshakeIdentitySignature), transcript));
    // A signature made now with the test host key over hostIdentityPayload must also verify, not
    // only the stored golden signature.
    EXPECT_TRUE(Auth::verifyHostIdentity(hostKey().sign(Auth::hostIdentityPayload(transcript)), transcript));
}

TEST(QUICSessionAuthenticationTest, LabeledPayloadsMatchIndependentlyComputedBytes) {
    const std::vector<std::uint8_t> empty;
    // The zero-part and one-empty-part payloads are each checked against their own golden bytes.
    EXPECT_EQ(testsupport::toHex(labeledPayload("A", {})), golden::labeledNoParts);
    EXPECT_EQ(testsupport::toHex(labeledPayload("A", {empty})), golden::labeledEmptyPart);
    EXPECT_EQ(testsupport::toHex(Auth::hostIdentityPayload(TranscriptInputs{}.make())),
              golden::labeledHostIdentityPayload);
}

TEST(QUICSessionAuthenticationTest, DesktopTranscriptEndsWithTheExporter) {
    TranscriptInputs desktop;
    desktop.role = QUICEndpointRole::desktop;
    const Auth::Transcript plain = desktop.make();
    const Auth::Transcript locked = TranscriptInputs{}.make();
    // 433 is 476 minus the 43-byte locked-access tail.
    ASSERT_EQ(plain.encodedBytes().size(), 433u);
    // The last 32 bytes of the desktop encoding are the exporter, 32 bytes of 0x33.
    EXPECT_EQ(Bytes(plain.encodedBytes().end() - 32, plain.encodedBytes().end()), filled(0x33));
    // std::equal reads only as many bytes of locked as plain has, so this checks that the desktop
    // encoding is a prefix of the locked-access one.
    EXPECT_TRUE(
        std::equal(plain.encodedBytes().begin(), plain.encodedBytes().end(), locked.encodedBytes().begin()));
    // The 43 bytes after that prefix are the role tail: its first four bytes are 00000026 and its
    // last byte is 0x02.
    const Bytes roleTail(locked.encodedBytes().end() - 43, locked.encodedBytes().end());
    EXPECT_EQ(testsupport::toHex(std::span(roleTail).first(4)), "00000026");
    EXPECT_EQ(roleTail.back(), 0x02);
    // The role is part of both the hash and equality, and copy() yields a transcript equal to the
    // original.
    EXPECT_NE(plain.hash(), locked.hash());
    EXPECT_FALSE(plain == locked);
    EXPECT_TRUE(locked.copy() == locked);
}

TEST(QUICSessionAuthenticationTest, TranscriptChecksInOrder) {
    // `with` returns the golden defaults with a single change applied by the given lambda.
    const auto with = [](auto change) {
        TranscriptInputs inputs;
        change(inputs);
        return inputs;
    };
    const Bytes otherKey = [] {
        // This builds the 65-byte public key of a different P-256 key, while the host identifier
        // still belongs to the golden key.
        const auto key = platform::P256SigningKey::fromRawScalar(range(2, 32)).publicKey().x963();
        return Bytes(key.begin(), key.end());
    }();
    struct Case {
        const char* name;
        TranscriptInputs inputs;
        std::string expected;
    };
    // The cases pin the order of the checks: when several inputs are wrong, the first failing
    // check decides the error. For example, version 2 together with a zero session, client "x" and
    // an empty exporter still reports unsupportedVersion.
    const std::vector<Case> cases{
        {"version 2 with everything else wrong too", with([](auto& t) {
             // Version 2 alone decides the error here even though session, client and exporter are
             // also invalid.
             t.version = 2;
             t.session = UUID{};
             t.client = "x";
             t.exporter = {};
         }),
         text(Code::unsupportedVersion)},
        {"all-zero session", with([](auto& t) { t.session = UUID{}; }), text(Code::invalidSessionIdentifier)},
        {"host prefix on the client", with([](auto& t) { t.client[1] = 'h'; }),
         text(Code::invalidClientIdentifier)},
        {"46-byte host identifier", with([](auto& t) { t.host.pop_back(); }),
         text(Code::invalidHostIdentity)},
        {"64-byte key", with([](auto& t) { t.publicKey.pop_back(); }), text(Code::invalidHostIdentity)},
        {"listener generation 0", with([](auto& t) { t.listener = 0; }), text(Code::invalidTransportBinding)},
        {"31-byte key digest", with([](auto& t) { t.keyDigest.pop_back(); }),
         text(Code::invalidTransportBinding)},
        {"all-zero host nonce", with([](auto& t) { t.hostNonce = filled(0); }), text(Code::invalidNonce)},
        {"33-byte client nonce", with([](auto& t) { t.clientNonce = filled(1, 33); }),
         text(Code::invalidNonce)},
        {"empty hello", with([](auto& t) { t.hostHello = {}; }), text(Code::invalidHello)},
        {"65,537-byte hello", with([](auto& t) { t.clientHello = filled(1, 65'537); }),
         text(Code::invalidHello)},
        {"65,536-byte hello", with([](auto& t) { t.clientHello = filled(1, 65'536); }), "none"},
        {"31-byte exporter", with([](auto& t) { t.exporter.pop_back(); }), text(Code::invalidExporter)},
        // The identifier of another key has the right length: checked last, after the rest.
        {"identifier of another key", with([&](auto& t) { t.publicKey = otherKey; }),
         text(Code::invalidHostIdentity)},
        {"identifier of another key and a 31-byte exporter", with([&](auto& t) {
             t.publicKey = otherKey;
             // Both faults are present, and invalidExporter wins because the key-to-identifier
             // check runs last.
             t.exporter.pop_back();
         }),
         text(Code::invalidExporter)},
        {"key that is not a curve point", with([](auto& t) {
             // The key has the right 65-byte length, and the host identifier is recomputed from it
             // so the two match; only the curve-point check can reject it.
             t.publicKey = filled(0x04, 65);
             t.host = HostPublicIdentity::identifier(t.publicKey);
         }),
         text(Code::invalidHostIdentity)},
    };
    for (const auto& c : cases) {
        // The result of make() is discarded; only the text of what it throws, or "none", is
        // compared.
        EXPECT_EQ(thrown([&] { (void)c.inputs.make(); }), c.expected) << c.name;
    }
}

TEST(QUICSessionAuthenticationTest, ExporterContextIsTheSessionBytes) {
    // The exporter context is exactly the 16 bytes of the session identifier, in order.
    EXPECT_EQ(testsupport::toHex(Auth::exporterContext(sessionIdentifier())),
              "00112233445566778899aabbccddeeff");
    EXPECT_EQ(thrown([] { (void)Auth::exporterContext(UUID{}); }), text(Code::invalidSessionIdentifier));
}

TEST(QUICSessionAuthenticationTest, CodeComputationsCheckLengths) {
    const Auth::Transcript transcript = TranscriptInputs{}.make();
    // The client code's length is checked before the secret's: a 31-byte code with a 16-byte
    // secret gives invalidAuthenticationCode, while a 32-byte code with the same secret gives
    // invalidPairingSecret.
    EXPECT_EQ(thrown([&] { (void)Auth::hostCompletionCode(transcript, filled(1, 31), filled(1, 16)); }),
              text(Code::invalidAuthenticationCode));
    EXPECT_EQ(thrown([&] { (void)Auth::hostCompletionCode(transcript, filled(1), filled(1, 16)); }),
              text(Code::invalidPairingSecret));
    EXPECT_EQ(thrown([&] { (void)Auth::hostSecretCode(transcript, filled(1, 31)); }),
              text(Code::invalidPairingSecret));
    // A 33-byte secret is rejected too, so the secret must be exactly 32 bytes, not merely at
    // least 32.
    EXPECT_EQ(thrown([&] { (void)Auth::authenticationCode(filled(1), filled(1, 33)); }),
              text(Code::invalidPairingSecret));
}

TEST(QUICSessionAuthenticationTest, VerifiersAnswerFalseForMalformedInput) {
    const Auth::Transcript transcript = TranscriptInputs{}.make();
    const auto code = Auth::clientAuthenticationCode(transcript, pairingSecret);
    const auto hostCode = Auth::hostSecretCode(transcript, pairingSecret);
    const auto completion = Auth::hostCompletionCode(transcript, code.view(), pairingSecret);
    // longCode is the valid client code with one extra zero byte appended.
    Bytes longCode(code.view().begin(), code.view().end());
    longCode.push_back(0);
    const Bytes shortSecret = filled(0x44, 31);

    // The verifiers answer false instead of throwing on an overlong code or a short secret.
    EXPECT_FALSE(Auth::verifyClientAuthentication(longCode, transcript, pairingSecret));
    EXPECT_FALSE(Auth::verifyClientAuthentication(code.view(), transcript, shortSecret));
    EXPECT_FALSE(Auth::verifyHostSecret(longCode, transcript, pairingSecret));
    EXPECT_FALSE(Auth::verifyHostSecret(hostCode.view(), transcript, shortSecret));
    EXPECT_FALSE(Auth::verifyHostCompletion(longCode, transcript, code.view(), pairingSecret));
    EXPECT_FALSE(Auth::verifyHostCompletion(completion.view(), transcript, code.view(), shortSecret));
    // An overlong client code passed as the completion input also gives false.
    EXPECT_FALSE(Auth::verifyHostCompletion(completion.view(), transcript, longCode, pairingSecret));
    EXPECT_FALSE(Auth::isValidAuthenticationCode(longCode, filled(1), pairingSecret));
    // Each code answers only its own label.
    EXPECT_FALSE(Auth::verifyHostSecret(code.view(), transcript, pairingSecret));
    // The correct code checked with a secret that differs only in its fill byte fails.
    EXPECT_FALSE(Auth::verifyClientAuthentication(code.view(), transcript, filled(0x45)));

    Bytes signature = goldenBytes(golden::handshakeIdentitySignature);
    // Arbitrary 81 bytes, an empty signature and the golden signature with one bit flipped all
    // fail verification.
    EXPECT_FALSE(Auth::verifyHostIdentity(filled(0x30, 81), transcript));
    EXPECT_FALSE(Auth::verifyHostIdentity({}, transcript));
    // This flips the low bit of the last signature byte.
    signature.back() ^= 1;
    EXPECT_FALSE(Auth::verifyHostIdentity(signature, transcript));
}

}  // namespace
}  // namespace olvista
