/*
 * Tests the host handshake state machine against a real client handshake in memory. client.start
 * produces a client hello, host.receive answers with a host hello and a host proof, the client
 * answers with its proof, the host then waits for local approval, and completeAfterLocalApproval
 * produces the completion that verifies the client. Each call carries its side's generation; a
 * mismatch throws staleGeneration and leaves the state unchanged. Other tests cover out-of-order
 * messages, invalid configuration, credential changes, signer failures and cancel. Each failure
 * case checks that the host ends in failed and holds no secrets.
 */
#include <gtest/gtest.h>

#include "olvista/quic-session/QUICHandshakeCodec.hpp"
#include "olvista/quic-session/QUICHostHandshake.hpp"
#include "tests/olvista/quic-session/QUICErrorText.hpp"
#include "tests/olvista/quic-session/QUICHandshakeRun.hpp"

namespace olvista {
namespace {

using namespace quictest;
using Code = QUICHandshakeStateError::Code;
using HostState = QUICHostHandshake::State;
using ClientState = QUICClientHandshake::State;
using Tag = QUICHandshakeMessage::Tag;
using VideoCodec = control_message::VideoCodec;
constexpr auto hostGeneration = HandshakeRun::hostGeneration;
constexpr auto clientGeneration = HandshakeRun::clientGeneration;

// Decodes only to read the message kind, so tests can check what a step sent without comparing
// bytes.
Tag tagOf(const Bytes& bytes) {
    return QUICHandshakeCodec::decode(bytes).tag();
}

// Drives both sides up to the host's local approval; returns the client's proof.
struct ToApproval {
    // Declared before host, so member initialisation creates the run before makeHost reads its
    // store and counter.
    HandshakeRun run;
    QUICHostHandshake host = run.makeHost();
    QUICClientHandshake client = HandshakeRun::makeClient();

    ToApproval() {
        const auto answers = host.receive(client.start(clientGeneration), hostGeneration);
        // The host hello draws no reply; the client's proof follows only the host proof.
        EXPECT_FALSE(client.receive(answers.at(0), clientGeneration));
        const auto proof = client.receive(answers.at(1), clientGeneration);
        EXPECT_TRUE(host.receive(proof.value(), hostGeneration).empty());
    }
};

TEST(QUICHostHandshakeTest, ClientAndHostReachVerified) {
    HandshakeRun run;
    QUICHostHandshake host = run.makeHost();
    QUICClientHandshake client = HandshakeRun::makeClient();

    const Bytes hello = client.start(clientGeneration);
    EXPECT_EQ(client.state(), ClientState::awaitingHostHello);
    const auto answers = host.receive(hello, hostGeneration);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(tagOf(answers[0]), Tag::hostHello);
    EXPECT_EQ(tagOf(answers[1]), Tag::hostProof);
    EXPECT_EQ(host.state(), HostState::awaitingClientProof);
    // Exactly one signature is made while answering the client hello.
    EXPECT_EQ(*run.signatures, 1);

    EXPECT_FALSE(client.receive(answers[0], clientGeneration).has_value());
    EXPECT_EQ(client.state(), ClientState::awaitingHostProof);
    const auto proof = client.receive(answers[1], clientGeneration);
    ASSERT_TRUE(proof.has_value());
    EXPECT_EQ(tagOf(*proof), Tag::clientProof);

    EXPECT_TRUE(host.receive(*proof, hostGeneration).empty());
    EXPECT_EQ(host.state(), HostState::awaitingLocalApproval);
    ASSERT_TRUE(host.authenticatedHello().has_value());
    EXPECT_EQ(*host.authenticatedHello(), ClientHelloFields{}.make());
    // The authenticated client hello is available while approval is pending, but no negotiated
    // hello exists until completion.
    EXPECT_FALSE(host.negotiatedHello().has_value());

    const Bytes completion = host.completeAfterLocalApproval(hostGeneration);
    EXPECT_EQ(tagOf(completion), Tag::hostCompletion);
    EXPECT_FALSE(client.receive(completion, clientGeneration).has_value());

    EXPECT_EQ(host.state(), HostState::verified);
    EXPECT_EQ(client.state(), ClientState::verified);
    ASSERT_TRUE(client.negotiatedHello().has_value());
    EXPECT_EQ(client.negotiatedHello(), host.negotiatedHello());
    EXPECT_EQ(client.negotiatedHello()->selectedCodec(), VideoCodec::hevc);
    EXPECT_TRUE(host.authenticatedHello().has_value());
    EXPECT_FALSE(host.holdsSecrets());
    EXPECT_FALSE(client.holdsSecrets());
    // Three lookups, one for each host step: the client hello, the client proof and the
    // completion. The other tests show each of these steps consulting the store.
    EXPECT_EQ(run.store->lookups, 3);
}

TEST(QUICHostHandshakeTest, AnswerToTheClientHelloDropsTheExporterSignerAndNonceSource) {
    HandshakeRun run;
    QUICHostHandshake host = run.makeHost();
    QUICClientHandshake client = HandshakeRun::makeClient();
    (void)host.receive(client.start(clientGeneration), hostGeneration);
    EXPECT_TRUE(host.holdsSecrets());  // the exchange and resolver remain for the client's proof
    // A second client hello now is out of order; nothing is signed again.
    EXPECT_EQ(thrown([&] {
                  (void)host.receive(HandshakeRun::makeClient().start(clientGeneration), hostGeneration);
              }),
              text(Code::unexpectedMessage));
    // The count stays at 1 because the out-of-order hello is rejected before anything is signed.
    EXPECT_EQ(*run.signatures, 1);
    EXPECT_EQ(host.state(), HostState::failed);
    EXPECT_FALSE(host.holdsSecrets());
}

// The store is consulted again at completion. A removed or 31-byte credential counts as
// unavailable, while a different 32-byte credential makes the earlier client proof fail.
TEST(QUICHostHandshakeTest, CredentialChangesDuringApproval) {
    struct Case {
        const char* name;
        std::optional<Bytes> secretDuringApproval;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"unchanged", filled(0x44), "none"},
        {"removed", std::nullopt, text(QUICAuthenticationExchangeError::Code::credentialUnavailable)},
        {"replaced", filled(0x45), text(QUICAuthenticationExchangeError::Code::clientProofRejected)},
        {"shortened", filled(0x44, 31), text(QUICAuthenticationExchangeError::Code::credentialUnavailable)},
    };
    for (const auto& c : cases) {
        ToApproval flow;
        if (c.secretDuringApproval) {
            // The edit goes into the shared map after the flow has reached approval, so only the
            // completion step sees it.
            flow.run.store->secrets[clientIdentifier()] = *c.secretDuringApproval;
        } else {
            flow.run.store->secrets.clear();
        }
        EXPECT_EQ(thrown([&] { (void)flow.host.completeAfterLocalApproval(hostGeneration); }), c.expected)
            << c.name;
        // On failure, the host also discards both hellos and its secrets.
        if (c.expected != "none") {
            EXPECT_EQ(flow.host.state(), HostState::failed) << c.name;
            EXPECT_FALSE(flow.host.authenticatedHello().has_value()) << c.name;
            EXPECT_FALSE(flow.host.negotiatedHello().has_value()) << c.name;
            EXPECT_FALSE(flow.host.holdsSecrets()) << c.name;
        }
    }
}

// The credential is replaced between the client building its proof and the host receiving it, so
// the host checks the proof against the freshly looked-up secret.
TEST(QUICHostHandshakeTest, ClientProofUnderAReplacedSecretIsRejected) {
    HandshakeRun run;
    QUICHostHandshake host = run.makeHost();
    QUICClientHandshake client = HandshakeRun::makeClient();
    const auto answers = host.receive(client.start(clientGeneration), hostGeneration);
    (void)client.receive(answers[0], clientGeneration);
    const auto proof = client.receive(answers[1], clientGeneration);
    run.store->secrets[clientIdentifier()] = filled(0x45);
    EXPECT_EQ(thrown([&] { (void)host.receive(*proof, hostGeneration); }),
              text(QUICAuthenticationExchangeError::Code::clientProofRejected));
    EXPECT_EQ(host.state(), HostState::failed);
}

// The lookups column places the resolver call after the session, client, purpose and policy checks
// and before the host-binding check: the first four fail with 0 lookups and the binding case with
// 1.
TEST(QUICHostHandshakeTest, ClientHelloChecksInOrder) {
    const auto helloWith = [](auto change) {
        ClientHelloFields fields;
        change(fields);
        return QUICHandshakeCodec::encode({fields.make()});
    };
    struct Case {
        const char* name;
        Bytes hello;
        bool storeHoldsClient;
        std::string expected;
        int lookups;
    };
    const std::vector<Case> cases{
        {"another session", helloWith([](auto& h) {
             // Session and client both differ, and the session error is reported, so the session
             // is compared first.
             h.session = uuid("00000000-0000-0000-0000-000000000001");
             h.client = otherClientIdentifier();
         }),
         true, text(Code::sessionMismatch), 0},
        {"another client", helloWith([](auto& h) { h.client = otherClientIdentifier(); }), true,
         text(Code::clientMismatch), 0},
        {"other purpose", helloWith([](auto& h) {
             // The purpose error is reported although the policy differs too, so purpose is
             // checked before policy.
             h.purpose = QUICHandshakePurpose::transportCheck;
             h.policy = {};
         }),
         true, text(Code::purposeMismatch), 0},
        {"other policy", helloWith([](auto& h) {
             h.policy = {true, true};
         }),
         true, text(Code::policyMismatch), 0},
        {"no stored credential", helloWith([](auto&) {}), false, text(Code::credentialUnavailable), 1},
        {"host proof instead", QUICHandshakeCodec::encode({QUICHandshakeMessage::ClientProof{filled(1)}}),
         true, text(Code::unexpectedMessage), 0},
        {"undecodable bytes", Bytes(7, 0), true, text(QUICHandshakeError::Code::invalidLength), 0},
        {"another host expected",
         helloWith([](auto& h) { h.host = "bh1_" + Base64URL::encode(range(0x90, 32)); }), true,
         text(QUICHandshakeNegotiationError::Code::hostBindingMismatch), 1},
    };
    for (const auto& c : cases) {
        HandshakeRun run;
        // The store is emptied before makeHost; the resolver reads it only when the hello arrives.
        if (!c.storeHoldsClient) {
            run.store->secrets.clear();
        }
        QUICHostHandshake host = run.makeHost();
        EXPECT_EQ(thrown([&] { (void)host.receive(c.hello, hostGeneration); }), c.expected) << c.name;
        EXPECT_EQ(host.state(), HostState::failed) << c.name;
        EXPECT_FALSE(host.holdsSecrets()) << c.name;
        EXPECT_EQ(run.store->lookups, c.lookups) << c.name;
    }
}

// An exception from the signer surfaces with its own message. An 81-byte signature, or one made
// with another key, is rejected as a host-identity failure, so the host checks its own signature
// against the binding before sending.
TEST(QUICHostHandshakeTest, SignerFailuresEndTheHandshake) {
    struct Signer {
        const char* name;
        QUICHostHandshake::IdentitySigner signer;
        std::string expected;
    };
    const std::vector<Signer> signers{
        {"throws", [](std::span<const std::uint8_t>) -> Bytes { throw std::runtime_error("no key"); },
         "other: no key"},
        {"81 bytes", [](std::span<const std::uint8_t>) { return filled(0x30, 81); },
         text(QUICAuthenticationExchangeError::Code::hostIdentityRejected)},
        {"another key",
         [](std::span<const std::uint8_t> payload) {
             // The scalar bytes 2..33 give a key different from hostKey().
             return platform::P256SigningKey::fromRawScalar(range(2, 32)).sign(payload);
         },
         text(QUICAuthenticationExchangeError::Code::hostIdentityRejected)},
    };
    for (const auto& s : signers) {
        HandshakeRun run;
        QUICHostHandshake host = run.makeHost(s.signer);
        const Bytes hello = HandshakeRun::makeClient().start(clientGeneration);
        EXPECT_EQ(thrown([&] { (void)host.receive(hello, hostGeneration); }), s.expected) << s.name;
        EXPECT_EQ(host.state(), HostState::failed) << s.name;
        EXPECT_FALSE(host.holdsSecrets()) << s.name;
    }
}

TEST(QUICHostHandshakeTest, ClientProofSentTwice) {
    HandshakeRun run;
    QUICHostHandshake host = run.makeHost();
    QUICClientHandshake client = HandshakeRun::makeClient();
    const auto answers = host.receive(client.start(clientGeneration), hostGeneration);
    (void)client.receive(answers[0], clientGeneration);
    const auto proof = client.receive(answers[1], clientGeneration);
    (void)host.receive(*proof, hostGeneration);
    // Once the host awaits approval, a repeated proof fails the handshake. Completion then also
    // reports an unexpected message, because the failed state accepts nothing further.
    EXPECT_EQ(thrown([&] { (void)host.receive(*proof, hostGeneration); }), text(Code::unexpectedMessage));
    EXPECT_EQ(host.state(), HostState::failed);
    EXPECT_FALSE(host.authenticatedHello().has_value());
    EXPECT_EQ(thrown([&] { (void)host.completeAfterLocalApproval(hostGeneration); }),
              text(Code::unexpectedMessage));
}

// A stale generation is rejected for completion and for cancel on the host, and for receive on the
// client, without moving either state; the correct generation then proceeds normally.
TEST(QUICHostHandshakeTest, StaleGenerationChangesNothing) {
    ToApproval flow;
    EXPECT_EQ(thrown([&] { (void)flow.host.completeAfterLocalApproval(hostGeneration + 1); }),
              text(Code::staleGeneration));
    EXPECT_EQ(thrown([&] { flow.host.cancel(hostGeneration + 1); }), text(Code::staleGeneration));
    EXPECT_EQ(flow.host.state(), HostState::awaitingLocalApproval);
    const Bytes completion = flow.host.completeAfterLocalApproval(hostGeneration);
    EXPECT_EQ(thrown([&] { (void)flow.client.receive(completion, clientGeneration + 1); }),
              text(Code::staleGeneration));
    EXPECT_EQ(flow.client.state(), ClientState::awaitingHostCompletion);
    (void)flow.client.receive(completion, clientGeneration);
    EXPECT_EQ(flow.client.state(), ClientState::verified);
}

// Cancel succeeds even after verified. Afterwards both sides drop secrets and hellos, and later
// calls report an unexpected message without leaving the cancelled state.
TEST(QUICHostHandshakeTest, CancelFromEveryState) {
    // Steps taken before cancelling: 0 = nothing, 1 = hellos exchanged, 2 = proofs exchanged,
    // 3 = verified.
    for (int steps = 0; steps <= 3; ++steps) {
        HandshakeRun run;
        QUICHostHandshake host = run.makeHost();
        QUICClientHandshake client = HandshakeRun::makeClient();
        const Bytes hello = client.start(clientGeneration);
        std::vector<Bytes> answers;
        std::optional<Bytes> proof;
        if (steps >= 1) {
            answers = host.receive(hello, hostGeneration);
            (void)client.receive(answers[0], clientGeneration);
        }
        if (steps >= 2) {
            proof = client.receive(answers[1], clientGeneration);
            (void)host.receive(*proof, hostGeneration);
        }
        if (steps >= 3) {
            (void)client.receive(host.completeAfterLocalApproval(hostGeneration), clientGeneration);
            ASSERT_EQ(host.state(), HostState::verified);
        }
        host.cancel(hostGeneration);
        client.cancel(clientGeneration);
        EXPECT_EQ(host.state(), HostState::cancelled) << steps;
        EXPECT_EQ(client.state(), ClientState::cancelled) << steps;
        EXPECT_FALSE(host.holdsSecrets()) << steps;
        EXPECT_FALSE(client.holdsSecrets()) << steps;
        EXPECT_FALSE(host.authenticatedHello().has_value()) << steps;
        EXPECT_FALSE(host.negotiatedHello().has_value()) << steps;
        EXPECT_FALSE(client.negotiatedHello().has_value()) << steps;
        EXPECT_EQ(thrown([&] { (void)host.receive(hello, hostGeneration); }), text(Code::unexpectedMessage))
            << steps;
        EXPECT_EQ(thrown([&] { (void)host.completeAfterLocalApproval(hostGeneration); }),
                  text(Code::unexpectedMessage))
            << steps;
        EXPECT_EQ(host.state(), HostState::cancelled) << steps;
        EXPECT_EQ(client.state(), ClientState::cancelled) << steps;
    }
}

TEST(QUICHostHandshakeTest, ConfigurationChecks) {
    HandshakeRun run;
    struct Case {
        const char* name;
        UUID session = sessionIdentifier();
        std::string client = clientIdentifier();
        QUICHandshakePurpose purpose = QUICHandshakePurpose::normalSession;
        QUICSessionPolicy policy{};
        std::size_t exporterBytes = 32;
        std::uint64_t generation = 1;
        std::vector<VideoCodec> video{VideoCodec::h264};
    };
    // Seven default cases, each changing one field; only the last is expected to construct.
    std::vector<Case> cases(7);
    cases[0].name = "transport check asking for a hidden cursor";
    cases[0].purpose = QUICHandshakePurpose::transportCheck;
    cases[0].policy = {false, true};
    cases[1].name = "all-zero session";
    cases[1].session = UUID{};
    cases[2].name = "31-byte exporter";
    cases[2].exporterBytes = 31;
    cases[3].name = "no video codec";
    cases[3].video = {};
    cases[4].name = "generation 0";
    cases[4].generation = 0;
    cases[5].name = "host identifier as client";
    cases[5].client = hostIdentifier();
    cases[6].name = "transport check without policy";
    cases[6].purpose = QUICHandshakePurpose::transportCheck;
    for (const auto& c : cases) {
        // The expectation is chosen by name: the transport check without a policy is the only
        // valid configuration.
        const std::string expected = std::string(c.name) == "transport check without policy"
                                         ? "none"
                                         : text(Code::invalidConfiguration);
        EXPECT_EQ(thrown([&] {
                      // The empty audio and feature lists passed here are accepted, as the last
                      // case shows, so only the varied field decides each outcome.
                      QUICHostHandshake(c.session, c.client, c.purpose, c.policy, binding(),
                                        secret(0x33, c.exporterBytes), c.generation, c.video, {}, {},
                                        run.resolver(), run.signer(), [] { return filled(0x22); });
                  }),
                  expected)
            << c.name;
    }
}

}  // namespace
}  // namespace olvista
