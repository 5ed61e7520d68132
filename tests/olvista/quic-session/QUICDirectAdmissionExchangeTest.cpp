/*
 * Tests the direct-admission exchange between its two sides. QUICDirectAdmissionClientExchange
 * builds a request with a proof and checks the host's answer. QUICDirectAdmissionHostExchange
 * finds the client's pairing secret among its credentials, checks the request, and writes grant,
 * identity or refusal records signed through an IdentitySigner callback. Records are compared with
 * golden hex strings. Failures are compared by the text thrown() gives for the error, "none" when
 * nothing throws. Each host is built from client.request() with the same exporter bytes, so both
 * sides see the same request.
 */
#include <gtest/gtest.h>

#include "olvista/quic-session/QUICDirectAdmission.hpp"
#include "olvista/quic-session/QUICDirectAdmissionClientExchange.hpp"
#include "olvista/quic-session/QUICDirectAdmissionHostExchange.hpp"
#include "tests/olvista/quic-session/QUICErrorText.hpp"
#include "tests/olvista/quic-session/QUICHandshakeTestSupport.hpp"

namespace olvista {
namespace {

using namespace quictest;
using Code = QUICDirectAdmissionError::Code;
using Kind = QUICDirectAdmissionKind;
using Credentials = QUICDirectAdmissionHostExchange::Credentials;

const UUID requestIdentifier = uuid("0F0E0D0C-0B0A-0908-0706-050403020100");
// Exporter bytes both sides are built with by default; a host given other bytes cannot match the
// client's credential.
const Bytes exporter = filled(0x55);

// The defaults describe a valid session request; tests change one field before calling make.
struct ClientInputs {
    Kind kind = Kind::session;
    UUID request = requestIdentifier;
    std::string client = clientIdentifier();
    // Length handed to secret(); 16 bytes is rejected as an invalid pairing secret.
    std::size_t secretBytes = 32;
    std::string host = hostIdentifier();
    Bytes publicKey = hostPublicKey();
    QUICEndpointRole role = QUICEndpointRole::lockedAccess;
    Bytes nonce = filled(0x11);
    // A session request carries this policy; an identity request must carry none.
    QUICSessionPolicy policy{true, true};
    Bytes exporterBytes = exporter;

    // Building the exchange checks its inputs and throws on the first bad one.
    QUICDirectAdmissionClientExchange make() const {
        return QUICDirectAdmissionClientExchange(kind, request, client, secret(0x44, secretBytes), host,
                                                 publicKey, role, nonce, policy, exporterBytes);
    }
};

// identity requests must have an empty policy, as the rejected "identity request with a policy"
// case shows.
ClientInputs identityRequest() {
    ClientInputs inputs;
    inputs.kind = Kind::identity;
    inputs.policy = {};
    return inputs;
}

// Always holds the real client with the same secret(0x44) ClientInputs uses, plus `others` entries
// with distinct identifiers and secrets 0x80 + index; others = 63 gives 64 credentials.
Credentials credentials(std::size_t others = 0) {
    Credentials result;
    result.emplace(clientIdentifier(), secret(0x44));
    for (std::size_t index = 0; index < others; ++index) {
        result.emplace("bc1_" + Base64URL::encode(filled(static_cast<std::uint8_t>(index))),
                       secret(static_cast<std::uint8_t>(0x80 + index)));
    }
    return result;
}

// The host always uses the fixed host identifier and the lockedAccess role; only the exporter can
// differ from the client's.
QUICDirectAdmissionHostExchange host(const QUICDirectAdmissionRequest& request,
                                     const Credentials& credentials,
                                     std::span<const std::uint8_t> exporterBytes = exporter) {
    return QUICDirectAdmissionHostExchange(request, hostIdentifier(), QUICEndpointRole::lockedAccess,
                                           exporterBytes, credentials);
}

// The listener parameter lets a test produce a grant for a different listener generation.
QUICDirectAdmissionGrant grant(QUICSessionPolicy policy = {true, true},
                               std::uint64_t listener = listenerGeneration) {
    return QUICDirectAdmissionGrant(uuid("A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF"), listener,
                                    transportKeyDigest(), transportKeyGeneration,
                                    QUICEndpointRole::lockedAccess, policy, filled(0x66));
}

QUICDirectAdmissionIdentity identity() {
    return QUICDirectAdmissionIdentity(transportKeyDigest(), transportKeyGeneration,
                                       QUICEndpointRole::lockedAccess, filled(0x66));
}

// A refusal that asks the client to retry after a delay of 300,000.
const Termination busy{TerminationCode::hostBusy, RetryDisposition::retryAfterDelay, 300'000, "busy"};

// Returns the same bytes whatever the payload, so golden signatures or malformed lengths can be
// injected; keySigner below really signs with the host key.
QUICDirectAdmissionHostExchange::IdentitySigner fixedSigner(Bytes signature) {
    return [signature = std::move(signature)](std::span<const std::uint8_t>) { return signature; };
}

QUICDirectAdmissionHostExchange::IdentitySigner keySigner() {
    return [](std::span<const std::uint8_t> payload) { return hostKey().sign(payload); };
}

// Splits a record into its 48-byte header and the body that follows.
QUICDirectAdmissionResponse respond(const QUICDirectAdmissionClientExchange& client, const Bytes& record) {
    const auto header = QUICDirectAdmissionHeader::decode(std::span(record).first(48));
    return client.response(header, std::span(record).subspan(48));
}

std::string responseError(const QUICDirectAdmissionClientExchange& client, const Bytes& record) {
    return thrown([&] { (void)respond(client, record); });
}

// A fixed signer keeps every record byte-for-byte reproducible against the golden values, and the
// client must decode each record back to the value it came from.
TEST(QUICDirectAdmissionExchangeTest, RequestAndAnswersMatchIndependentlyComputedRecords) {
    const auto client = ClientInputs{}.make();
    EXPECT_EQ(testsupport::toHex(client.transcript().hash()), golden::admissionSessionTranscriptHash);
    EXPECT_EQ(testsupport::toHex(client.request().clientHandle()), golden::admissionClientHandle);
    EXPECT_EQ(testsupport::toHex(client.request().clientRequestProof()), golden::admissionRequestProof);
    EXPECT_EQ(testsupport::toHex(QUICDirectAdmission::requestPayload(client.transcript().hash())),
              golden::labeledAdmissionRequestPayload);
    EXPECT_EQ(testsupport::toHex(client.request().encoded()), golden::admissionSessionRequest);

    // The host rebuilds the same transcript from the request alone and identifies the client among
    // the credentials.
    const auto exchange = host(client.request(), credentials());
    EXPECT_EQ(exchange.clientIdentifier(), clientIdentifier());
    EXPECT_EQ(exchange.transcript(), client.transcript());

    const Bytes grantRecord =
        exchange.grant(grant(), fixedSigner(goldenBytes(golden::admissionGrantSignature)));
    EXPECT_EQ(testsupport::toHex(grantRecord), golden::admissionGrantRecord);
    EXPECT_EQ(respond(client, grantRecord), QUICDirectAdmissionResponse{grant()});

    const Bytes refusalRecord =
        exchange.refusal(busy, fixedSigner(goldenBytes(golden::admissionRefusalSignature)));
    EXPECT_EQ(testsupport::toHex(refusalRecord), golden::admissionRefusalRecord);
    EXPECT_EQ(respond(client, refusalRecord), QUICDirectAdmissionResponse{busy});

    const auto identityClient = identityRequest().make();
    const auto identityHost = host(identityClient.request(), credentials());
    const Bytes identityRecord =
        identityHost.identity(identity(), fixedSigner(goldenBytes(golden::admissionIdentitySignature)));
    EXPECT_EQ(testsupport::toHex(identityRecord), golden::admissionIdentityRecord);
    EXPECT_EQ(respond(identityClient, identityRecord), QUICDirectAdmissionResponse{identity()});
    // Signed with the real key, so only the decoded value is compared, not the bytes.
    EXPECT_EQ(respond(identityClient, identityHost.refusal(busy, keySigner())),
              QUICDirectAdmissionResponse{busy});
}

// Lookup succeeds with up to 64 credentials and fails with 65, even though the right one is among
// them. Two clients sharing one secret make the match ambiguous, while a 31-byte secret entry is
// skipped rather than failing. A different or 31-byte exporter also gives unknownClient.
TEST(QUICDirectAdmissionExchangeTest, CredentialLookup) {
    const auto client = ClientInputs{}.make();
    Credentials sharedSecret = credentials();
    // A second client given the same secret as the real one.
    sharedSecret.emplace(otherClientIdentifier(), secret(0x44));
    Credentials shortSecret = credentials();
    shortSecret.emplace(otherClientIdentifier(), secret(0x44, 31));
    Credentials withoutClient = credentials(3);
    // Three unrelated credentials remain once the real client is removed.
    withoutClient.erase(clientIdentifier());
    struct Case {
        const char* name;
        Credentials credentials;
        Bytes exporter;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({"1 credential", credentials(), exporter, "none"});
    cases.push_back({"64 credentials", credentials(63), exporter, "none"});
    cases.push_back(
        {"65 credentials, the right one among them", credentials(64), exporter, text(Code::unknownClient)});
    cases.push_back(
        {"two clients sharing a secret", std::move(sharedSecret), exporter, text(Code::unknownClient)});
    cases.push_back({"a 31-byte secret is skipped", std::move(shortSecret), exporter, "none"});
    cases.push_back({"client not paired", std::move(withoutClient), exporter, text(Code::unknownClient)});
    cases.push_back(
        {"another connection's exporter", credentials(), filled(0x56), text(Code::unknownClient)});
    cases.push_back({"31-byte exporter", credentials(), filled(0x55, 31), text(Code::unknownClient)});
    for (const auto& c : cases) {
        EXPECT_EQ(thrown([&] { (void)host(client.request(), c.credentials, c.exporter); }), c.expected)
            << c.name;
    }
}

// The host checks the addressed host and role first. Even with 70 credentials, over the limit, and
// a 3-byte exporter, it reports hostMismatch.
TEST(QUICDirectAdmissionExchangeTest, HostChecksTheAddresseeBeforeAnyCredential) {
    const auto client = ClientInputs{}.make();
    std::string otherHost = hostIdentifier();
    // Changes one character so the identifier differs from the host's.
    otherHost[10] = otherHost[10] == 'A' ? 'B' : 'A';
    EXPECT_EQ(thrown([&] {
                  QUICDirectAdmissionHostExchange(client.request(), otherHost, QUICEndpointRole::lockedAccess,
                                                  filled(1, 3), credentials(70));
              }),
              text(Code::hostMismatch));
    ClientInputs desktop;
    // The request names the desktop role while the host is lockedAccess.
    desktop.role = QUICEndpointRole::desktop;
    EXPECT_EQ(thrown([&] { (void)host(desktop.make().request(), credentials()); }), text(Code::hostMismatch));
}

// The proof is bound to the request identifier and nonce. Reusing it with either one changed gives
// invalidProof.
TEST(QUICDirectAdmissionExchangeTest, ProofForAnotherRequestIsRefused) {
    const auto client = ClientInputs{}.make();
    const auto& original = client.request();
    // Copies every field of the original request except the identifier and nonce.
    const auto replay = [&](UUID identifier, Bytes nonce) {
        return QUICDirectAdmissionRequest(original.kind(), identifier, original.clientHandle(),
                                          original.expectedHostIdentifier(), original.endpointRole(),
                                          std::move(nonce), original.policy(), original.clientRequestProof());
    };
    EXPECT_EQ(thrown([&] { (void)host(replay(requestIdentifier, filled(0x12)), credentials()); }),
              text(Code::invalidProof));
    EXPECT_EQ(thrown([&] {
                  (void)host(replay(uuid("0F0E0D0C-0B0A-0908-0706-050403020101"), filled(0x11)),
                             credentials());
              }),
              text(Code::invalidProof));
}

TEST(QUICDirectAdmissionExchangeTest, ClientExchangeChecksInOrder) {
    const auto with = [](auto change) {
        ClientInputs inputs;
        change(inputs);
        return inputs;
    };
    struct Case {
        const char* name;
        ClientInputs inputs;
        std::string expected;
    };
    // Each row should fail on its first bad input. The first row also empties the exporter yet
    // reports hostMismatch, so the host key check runs before the exporter check.
    const std::vector<Case> cases{
        {"identifier of another key", with([](auto& c) {
             c.publicKey = [] {
                 // A public key made from a different scalar, so it no longer matches the host
                 // identifier.
                 const auto key = platform::P256SigningKey::fromRawScalar(range(2, 32)).publicKey().x963();
                 return Bytes(key.begin(), key.end());
             }();
             c.exporterBytes = {};
         }),
         text(Code::hostMismatch)},
        {"31-byte exporter", with([](auto& c) { c.exporterBytes.pop_back(); }), text(Code::invalidRecord)},
        {"invalid client identifier", with([](auto& c) { c.client[2] = '2'; }), text(Code::invalidRecord)},
        {"identity request with a policy", with([](auto& c) { c.kind = Kind::identity; }),
         text(Code::invalidRecord)},
        {"16-byte secret", with([](auto& c) { c.secretBytes = 16; }),
         text(QUICSessionAuthenticationError::Code::invalidPairingSecret)},
        {"all-zero request identifier", with([](auto& c) { c.request = UUID{}; }), text(Code::invalidRecord)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrown([&] { (void)c.inputs.make(); }), c.expected) << c.name;
    }
}

// Answers must fit the request. An identity host cannot grant, a session host cannot grant a
// policy other than the requested one or answer with an identity, and a refusal with a normal
// termination is invalid. Empty and 81-byte signatures are refused, while 80 filler bytes are
// accepted. A signer's own exception passes through unchanged.
TEST(QUICDirectAdmissionExchangeTest, AnswersMustFitTheRequest) {
    const auto sessionHost = host(ClientInputs{}.make().request(), credentials());
    const auto identityHost = host(identityRequest().make().request(), credentials());
    EXPECT_EQ(thrown([&] { (void)identityHost.grant(grant({}), keySigner()); }),
              text(Code::unexpectedRecord));
    EXPECT_EQ(thrown([&] {
                  (void)sessionHost.grant(grant({true, false}), keySigner());
              }),
              text(Code::unexpectedRecord));
    EXPECT_EQ(thrown([&] { (void)sessionHost.identity(identity(), keySigner()); }),
              text(Code::unexpectedRecord));
    const Termination normal{TerminationCode::normal, {}, std::nullopt, std::nullopt};
    EXPECT_EQ(thrown([&] { (void)sessionHost.refusal(normal, keySigner()); }), text(Code::invalidRecord));

    EXPECT_EQ(thrown([&] { (void)sessionHost.grant(grant(), fixedSigner({})); }),
              text(Code::invalidSignature));
    EXPECT_EQ(thrown([&] { (void)sessionHost.grant(grant(), fixedSigner(filled(0x30, 81))); }),
              text(Code::invalidSignature));
    EXPECT_EQ(thrown([&] { (void)sessionHost.grant(grant(), fixedSigner(filled(0x30, 80))); }), "none");
    EXPECT_EQ(thrown([&] {
                  (void)sessionHost.grant(grant(), [](std::span<const std::uint8_t>) -> Bytes {
                      throw std::runtime_error("signer gone");
                  });
              }),
              "other: signer gone");
}

TEST(QUICDirectAdmissionExchangeTest, ClientChecksTheAnswer) {
    const auto client = ClientInputs{}.make();
    const auto exchange = host(client.request(), credentials());
    const Bytes grantRecord = exchange.grant(grant(), keySigner());
    const auto identityClient = identityRequest().make();
    const Bytes identityRecord =
        host(identityClient.request(), credentials()).identity(identity(), keySigner());

    const auto otherClient = [] {
        ClientInputs inputs;
        inputs.request = uuid("0F0E0D0C-0B0A-0908-0706-050403020101");
        return inputs.make();
    }();
    Bytes flippedCode = grantRecord;
    // Flips one bit in the last byte of the record.
    flippedCode.back() ^= 1;
    Bytes flippedSignature = grantRecord;
    // Flips one bit inside the signature field.
    flippedSignature[48 + 98 + 1 + 20] ^= 1;
    // Another listener generation, re-signed by the host key but authenticated for the original.
    const Bytes otherGeneration = [&] {
        // A properly signed grant for the next listener generation whose trailing 32 bytes are
        // copied from the original grant, so its signature holds but that tail does not match.
        Bytes record = exchange.grant(grant({true, true}, listenerGeneration + 1), keySigner());
        std::copy(grantRecord.end() - 32, grantRecord.end(), record.end() - 32);
        return record;
    }();
    Bytes longer = grantRecord;
    // One extra byte after the announced body.
    longer.push_back(0);

    struct Case {
        const char* name;
        const QUICDirectAdmissionClientExchange& client;
        Bytes record;
        std::string expected;
    };
    // The identity record answering another client's request gives requestMismatch rather than
    // unexpectedRecord, so the request is matched before the record kind is checked.
    const std::vector<Case> cases{
        {"grant", client, grantRecord, "none"},
        {"identity record for a session request", client, identityRecord, text(Code::unexpectedRecord)},
        {"answer to another request, also of the wrong kind", otherClient, identityRecord,
         text(Code::requestMismatch)},
        {"code bit flipped", client, flippedCode, text(Code::invalidProof)},
        {"signature bit flipped", client, flippedSignature, text(Code::invalidSignature)},
        {"listener generation changed", client, otherGeneration, text(Code::invalidProof)},
        {"body longer than announced", client, longer, text(Code::invalidRecord)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(responseError(c.client, c.record), c.expected) << c.name;
    }

    // An answer authenticated under another pairing secret does not pass.
    const auto wrongSecret = QUICDirectAdmissionClientExchange(
        Kind::session, requestIdentifier, clientIdentifier(), secret(0x45), hostIdentifier(), hostPublicKey(),
        QUICEndpointRole::lockedAccess, filled(0x11), {true, true}, exporter);
    // The same grant checked by a client holding secret(0x45) instead of secret(0x44) fails as
    // invalidProof.
    EXPECT_EQ(responseError(wrongSecret, grantRecord), text(Code::invalidProof));
}

}  // namespace
}  // namespace olvista
