/*
 * Drives the client and host sides of the QUIC authentication exchange against each other and
 * against crafted bad input. Both sides share one fixed transcript, a 0x44 secret and generation
 * 5. The host checks its signature and makes a host proof, the client checks it and answers with
 * its code, the host checks that code, and after local approval it sends a completion code that
 * the client verifies. The tests pin the golden codes, the order of checks at creation, which
 * failures end an exchange and wipe it, stale generations, cancellation, and the host looking the
 * secret up again.
 */
#include <gtest/gtest.h>

#include "olvista/quic-session/QUICClientAuthenticationExchange.hpp"
#include "olvista/quic-session/QUICHostAuthenticationExchange.hpp"
#include "tests/olvista/quic-session/QUICErrorText.hpp"
#include "tests/olvista/quic-session/QUICHandshakeTestSupport.hpp"

namespace olvista {
namespace {

using namespace quictest;
using Code = QUICAuthenticationExchangeError::Code;
using ClientState = QUICClientAuthenticationExchange::State;
using HostState = QUICHostAuthenticationExchange::State;
namespace Auth = QUICSessionAuthentication;

constexpr std::uint64_t generation = 5;

// Each call builds the same transcript from the test-support values, so both sides and the helpers
// below agree on it byte for byte.
Auth::Transcript transcript() {
    return Auth::Transcript(1, sessionIdentifier(), clientIdentifier(), hostIdentifier(), hostPublicKey(),
                            transportKeyDigest(), transportKeyGeneration, listenerGeneration, filled(0x11),
                            filled(0x22), goldenBytes(golden::clientHello), goldenBytes(golden::hostHello),
                            filled(0x33), QUICEndpointRole::lockedAccess);
}

// The host identity signature covers the transcript's hostIdentityPayload and is made with the
// test host key.
Bytes sign(const Auth::Transcript& t) {
    return hostKey().sign(Auth::hostIdentityPayload(t));
}

// Copies secure bytes into a plain vector, so tests can flip bits in them.
Bytes plain(const platform::SecureBytes& bytes) {
    return {bytes.view().begin(), bytes.view().end()};
}

// Models the host's secret lookup finding this secret; an empty optional models no secret found.
std::optional<std::span<const std::uint8_t>> current(const Bytes& secret) {
    return std::span<const std::uint8_t>(secret);
}

// Same bytes as secret(0x44), so the host's lookups return the secret both exchanges were created
// with.
const Bytes secretBytes = filled(0x44);

struct Pair {
    QUICClientAuthenticationExchange client{transcript(), secret(0x44), generation};
    QUICHostAuthenticationExchange host{transcript(), secret(0x44), generation};
};

TEST(QUICAuthenticationExchangeTest, BothSidesVerify) {
    Pair pair;
    const Auth::Transcript t = transcript();
    const Bytes signature = sign(t);
    // Once its proof is made the host drops the pairing secret; later steps receive it again
    // through the lookup argument.
    const auto hostCode = pair.host.makeHostProof(signature, generation);
    EXPECT_FALSE(pair.host.holdsPairingSecret());
    EXPECT_EQ(testsupport::toHex(hostCode.view()), golden::hostSecretCode);
    const auto clientCode = pair.client.receiveHostProof(signature, hostCode.view(), generation);
    EXPECT_EQ(testsupport::toHex(clientCode.view()), golden::clientAuthenticationCode);
    pair.host.receiveClientProof(clientCode.view(), current(secretBytes), generation);
    // The host stops here until local approval is given.
    EXPECT_EQ(pair.host.state(), HostState::awaitingLocalApproval);
    const auto completion = pair.host.completeAfterLocalApproval(current(secretBytes), generation);
    EXPECT_EQ(testsupport::toHex(completion.view()), golden::hostCompletionCode);
    pair.client.receiveHostCompletion(completion.view(), generation);
    EXPECT_EQ(pair.client.state(), ClientState::verified);
    EXPECT_EQ(pair.host.state(), HostState::verified);
    EXPECT_FALSE(pair.client.holdsSecrets());
    EXPECT_FALSE(pair.host.holdsSecrets());
}

TEST(QUICAuthenticationExchangeTest, CreationChecksGenerationFirst) {
    // Generation 0 is refused even alongside a 16-byte secret, so the generation is checked first;
    // with a valid generation, 16- and 33-byte secrets are refused.
    EXPECT_EQ(thrown([] { QUICHostAuthenticationExchange(transcript(), secret(1, 16), 0); }),
              text(Code::invalidGeneration));
    EXPECT_EQ(thrown([] { QUICClientAuthenticationExchange(transcript(), secret(1, 16), 0); }),
              text(Code::invalidGeneration));
    EXPECT_EQ(thrown([] { QUICHostAuthenticationExchange(transcript(), secret(1, 16), 1); }),
              text(Code::invalidPairingSecret));
    EXPECT_EQ(thrown([] { QUICClientAuthenticationExchange(transcript(), secret(1, 33), 1); }),
              text(Code::invalidPairingSecret));
}

TEST(QUICAuthenticationExchangeTest, ClientRejectsBadHostProofsAndWipes) {
    const Auth::Transcript t = transcript();
    const Bytes signature = sign(t);
    const Bytes hostCode = plain(Auth::hostSecretCode(t, secretBytes));
    Bytes flippedSignature = signature;
    flippedSignature[10] ^= 1;
    Bytes flippedCode = hostCode;
    flippedCode[0] ^= 1;
    struct Case {
        const char* name;
        Bytes signature;
        Bytes code;
        std::string expected;
    };
    // Signature faults give hostIdentityRejected and code faults hostProofRejected, whether a bit
    // is flipped or the length is wrong.
    const std::vector<Case> cases{
        {"signature bit flipped", flippedSignature, hostCode, text(Code::hostIdentityRejected)},
        {"81-byte signature", filled(0x30, 81), hostCode, text(Code::hostIdentityRejected)},
        {"code bit flipped", signature, flippedCode, text(Code::hostProofRejected)},
        {"31-byte code", signature, filled(1, 31), text(Code::hostProofRejected)},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh client, because any rejection moves it to failed.
        QUICClientAuthenticationExchange client(transcript(), secret(0x44), generation);
        EXPECT_EQ(thrown([&] { (void)client.receiveHostProof(c.signature, c.code, generation); }), c.expected)
            << c.name;
        EXPECT_EQ(client.state(), ClientState::failed) << c.name;
        EXPECT_FALSE(client.holdsSecrets()) << c.name;
    }
}

TEST(QUICAuthenticationExchangeTest, ClientCallOrderAndGenerations) {
    const Auth::Transcript t = transcript();
    const Bytes signature = sign(t);
    const Bytes hostCode = plain(Auth::hostSecretCode(t, secretBytes));

    QUICClientAuthenticationExchange twice(transcript(), secret(0x44), generation);
    (void)twice.receiveHostProof(signature, hostCode, generation);
    // A repeated host proof is out of order and fails the exchange, so even the completion message
    // that would normally come next is refused.
    EXPECT_EQ(thrown([&] { (void)twice.receiveHostProof(signature, hostCode, generation); }),
              text(Code::unexpectedMessage));
    EXPECT_EQ(thrown([&] { twice.receiveHostCompletion(filled(1), generation); }),
              text(Code::unexpectedMessage));
    EXPECT_EQ(twice.state(), ClientState::failed);

    QUICClientAuthenticationExchange stale(transcript(), secret(0x44), generation);
    // A stale generation is refused without failing the exchange: the state is unchanged, and the
    // same proof is accepted below with the right generation.
    EXPECT_EQ(thrown([&] { (void)stale.receiveHostProof(signature, hostCode, generation + 1); }),
              text(Code::staleGeneration));
    EXPECT_EQ(stale.state(), ClientState::awaitingHostProof);
    const auto code = stale.receiveHostProof(signature, hostCode, generation);
    Bytes badCompletion = plain(Auth::hostCompletionCode(t, code.view(), secretBytes));
    // Flipping byte 31 of an otherwise correct completion code.
    badCompletion[31] ^= 1;
    EXPECT_EQ(thrown([&] { stale.receiveHostCompletion(badCompletion, generation); }),
              text(Code::completionProofRejected));
    EXPECT_FALSE(stale.holdsSecrets());
}

TEST(QUICAuthenticationExchangeTest, HostChecksItsOwnSignatureBeforeMakingACode) {
    QUICHostAuthenticationExchange host(transcript(), secret(0x44), generation);
    // The host checks its own signature before making a code, and a rejection fails the exchange
    // and wipes its secrets.
    EXPECT_EQ(thrown([&] { (void)host.makeHostProof(filled(0x30, 81), generation); }),
              text(Code::hostIdentityRejected));
    EXPECT_EQ(host.state(), HostState::failed);
    EXPECT_FALSE(host.holdsSecrets());
}

TEST(QUICAuthenticationExchangeTest, HostLooksUpTheSecretAgainAtEveryStep) {
    const Auth::Transcript t = transcript();
    const Bytes signature = sign(t);
    const Bytes clientCode = plain(Auth::clientAuthenticationCode(t, secretBytes));
    const Bytes replaced = filled(0x45);
    const Bytes shortSecret = filled(0x44, 31);
    const std::optional<std::span<const std::uint8_t>> removed;

    struct Case {
        const char* name;
        std::optional<std::span<const std::uint8_t>> atProof;
        std::optional<std::span<const std::uint8_t>> atApproval;
        std::string proofError;
        std::string approvalError;
    };
    // "none" marks a step expected to finish without throwing, and an empty string marks a step
    // never reached. A missing or 31-byte secret gives credentialUnavailable, while different
    // bytes make the client's code fail to verify.
    const std::vector<Case> cases{
        {"unchanged", current(secretBytes), current(secretBytes), "none", "none"},
        {"removed before the proof", removed, {}, text(Code::credentialUnavailable), ""},
        {"31 bytes at the proof", current(shortSecret), {}, text(Code::credentialUnavailable), ""},
        {"replaced before the proof", current(replaced), {}, text(Code::clientProofRejected), ""},
        {"removed during approval", current(secretBytes), removed, "none", text(Code::credentialUnavailable)},
        {"replaced during approval", current(secretBytes), current(replaced), "none",
         text(Code::clientProofRejected)},
    };
    for (const auto& c : cases) {
        QUICHostAuthenticationExchange host(transcript(), secret(0x44), generation);
        (void)host.makeHostProof(signature, generation);
        EXPECT_EQ(thrown([&] { host.receiveClientProof(clientCode, c.atProof, generation); }), c.proofError)
            << c.name;
        // Approval is tried only when the proof step succeeded.
        if (c.proofError == "none") {
            EXPECT_EQ(thrown([&] { (void)host.completeAfterLocalApproval(c.atApproval, generation); }),
                      c.approvalError)
                << c.name;
        }
        // Only a case that gets through approval ends verified; the others leave the host failed,
        // and in every case no secrets remain.
        const bool verified = c.approvalError == "none";
        EXPECT_EQ(host.state(), verified ? HostState::verified : HostState::failed) << c.name;
        EXPECT_FALSE(host.holdsSecrets()) << c.name;
    }
}

TEST(QUICAuthenticationExchangeTest, CancelFromEveryStateAndStaleCancel) {
    const Auth::Transcript t = transcript();
    const Bytes signature = sign(t);
    QUICHostAuthenticationExchange host(transcript(), secret(0x44), generation);
    (void)host.makeHostProof(signature, generation);
    // Cancelling after the host proof moves the host to cancelled; later messages are refused as
    // unexpected and leave it cancelled, not failed.
    host.cancel(generation);
    EXPECT_EQ(host.state(), HostState::cancelled);
    EXPECT_EQ(thrown([&] { host.receiveClientProof(filled(1), current(secretBytes), generation); }),
              text(Code::unexpectedMessage));
    EXPECT_EQ(host.state(), HostState::cancelled);

    Pair pair;
    const auto hostCode = pair.host.makeHostProof(signature, generation);
    const auto clientCode = pair.client.receiveHostProof(signature, hostCode.view(), generation);
    pair.host.receiveClientProof(clientCode.view(), current(secretBytes), generation);
    const auto completion = pair.host.completeAfterLocalApproval(current(secretBytes), generation);
    pair.client.receiveHostCompletion(completion.view(), generation);
    // A stale cancel is refused and leaves the verified state alone, while a cancel with the
    // current generation works even after verification.
    EXPECT_EQ(thrown([&] { pair.client.cancel(generation + 1); }), text(Code::staleGeneration));
    EXPECT_EQ(pair.client.state(), ClientState::verified);
    pair.client.cancel(generation);
    EXPECT_EQ(pair.client.state(), ClientState::cancelled);
    EXPECT_EQ(thrown([&] { pair.client.receiveHostCompletion(completion.view(), generation); }),
              text(Code::unexpectedMessage));
    EXPECT_EQ(pair.client.state(), ClientState::cancelled);
}

}  // namespace
}  // namespace olvista
