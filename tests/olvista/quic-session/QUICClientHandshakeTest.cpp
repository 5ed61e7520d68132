/*
 * Tests QUICClientHandshake against a real QUICHostHandshake built by HandshakeRun. It covers
 * constructor checks, refusal of a host whose binding differs from the trusted one, message-order
 * rules, and rejection of tampered host messages. A run starts on the client, and the host's
 * receive turns that into answers. The client then receives answers[0], which is checked against
 * its trusted binding, and answers[1], the host's proof. The client's reply goes back to the host,
 * whose completeAfterLocalApproval yields a completion for the client. The failure tests check
 * that the client ends in State::failed and, in most cases, that it holds no secrets or negotiated
 * hello.
 */
#include <gtest/gtest.h>

#include "olvista/quic-session/QUICClientHandshake.hpp"
#include "olvista/quic-session/QUICHandshakeCodec.hpp"
#include "tests/olvista/quic-session/QUICErrorText.hpp"
#include "tests/olvista/quic-session/QUICHandshakeRun.hpp"

namespace olvista {
namespace {

using namespace quictest;
using Code = QUICHandshakeStateError::Code;
using State = QUICClientHandshake::State;
using VideoCodec = control_message::VideoCodec;
// Each side passes its own generation to every start and receive call throughout these tests.
constexpr auto hostGeneration = HandshakeRun::hostGeneration;
constexpr auto clientGeneration = HandshakeRun::clientGeneration;

// Only the all-default case is valid. Each other case breaks one input: a 32-byte secret or
// exporter, a nonzero generation, at least one video codec, or a hello naming the trusted host.
// Each broken case must throw invalidConfiguration.
TEST(QUICClientHandshakeTest, ConfigurationChecks) {
    struct Case {
        const char* name;
        std::size_t secretBytes = 32;
        std::size_t exporterBytes = 32;
        std::uint64_t generation = 1;
        std::vector<VideoCodec> video{VideoCodec::h264};
        bool otherHost = false;
    };
    std::vector<Case> cases(6);
    cases[0].name = "valid";
    cases[1].name = "31-byte secret";
    cases[1].secretBytes = 31;
    cases[2].name = "33-byte exporter";
    cases[2].exporterBytes = 33;
    cases[3].name = "generation 0";
    cases[3].generation = 0;
    cases[4].name = "no video codec";
    cases[4].video = {};
    cases[5].name = "hello for another host";
    cases[5].otherHost = true;
    for (const auto& c : cases) {
        ClientHelloFields hello;
        if (c.otherHost) {
            // Built from bytes other than the default hello's host, so the hello names a host the
            // trusted binding does not.
            hello.host = "bh1_" + Base64URL::encode(range(0x90, 32));
        }
        // The expectation comes from the fields themselves. The valid case expects "none" and any
        // single deviation expects invalidConfiguration.
        const std::string expected = c.secretBytes == 32 && c.exporterBytes == 32 && c.generation != 0 &&
                                             !c.video.empty() && !c.otherHost
                                         ? "none"
                                         : text(Code::invalidConfiguration);
        EXPECT_EQ(thrown([&] {
                      // The handshake is built and dropped at once; only whether the constructor
                      // throws matters.
                      QUICClientHandshake(hello.make(), binding(), secret(0x44, c.secretBytes),
                                          secret(0x33, c.exporterBytes), c.generation, c.video, {}, {});
                  }),
                  expected)
            << c.name;
    }
}

// The client's trusted binding differs from the host's own in exactly one field: the listener
// generation, the transport key generation, or the role. The client must catch the difference when
// it reads the host's first answer.
TEST(QUICClientHandshakeTest, RefusesAHostWhoseBindingDiffersInOneGeneration) {
    struct Case {
        const char* name;
        QUICTransportBinding trusted;
    };
    const std::vector<Case> cases{
        {"listener generation", binding(QUICEndpointRole::lockedAccess, listenerGeneration + 1)},
        {"transport key generation",
         QUICTransportBinding(hostIdentifier(), hostPublicKey(), transportKeyDigest(),
                              transportKeyGeneration + 1, listenerGeneration,
                              QUICEndpointRole::lockedAccess)},
        {"role", binding(QUICEndpointRole::desktop)},
    };
    for (const auto& c : cases) {
        HandshakeRun run;
        QUICHostHandshake host = run.makeHost();
        // The client trusts c.trusted, while the host is built with the run's default binding.
        QUICClientHandshake client = HandshakeRun::makeClient(c.trusted);
        const auto answers = host.receive(client.start(clientGeneration), hostGeneration);
        EXPECT_EQ(thrown([&] { (void)client.receive(answers[0], clientGeneration); }),
                  text(QUICHandshakeNegotiationError::Code::hostBindingMismatch))
            << c.name;
        EXPECT_EQ(client.state(), State::failed) << c.name;
        EXPECT_FALSE(client.holdsSecrets()) << c.name;
    }
}

TEST(QUICClientHandshakeTest, MessagesOutOfOrder) {
    HandshakeRun run;
    QUICHostHandshake host = run.makeHost();
    QUICClientHandshake client = HandshakeRun::makeClient();
    // Eight zero bytes before start are not a readable message, so the error comes from decoding
    // rather than from the state. The client still fails, and a later start is refused as
    // unexpectedMessage.
    EXPECT_EQ(thrown([&] { (void)client.receive(Bytes(8, 0), clientGeneration); }),
              text(QUICHandshakeError::Code::invalidMessage));
    EXPECT_EQ(client.state(), State::failed);
    EXPECT_EQ(thrown([&] { (void)client.start(clientGeneration); }), text(Code::unexpectedMessage));

    QUICClientHandshake early = HandshakeRun::makeClient();
    // These genuine answers are kept and reused below by the proofFirst client.
    const auto answers = host.receive(early.start(clientGeneration), hostGeneration);
    // A second start is out of order, and it moves the client to failed rather than being ignored.
    EXPECT_EQ(thrown([&] { (void)early.start(clientGeneration); }), text(Code::unexpectedMessage));
    EXPECT_EQ(early.state(), State::failed);

    QUICClientHandshake proofFirst = HandshakeRun::makeClient();
    (void)proofFirst.start(clientGeneration);
    // A genuine proof that arrives before the host's first answer is refused by order alone, and
    // no secrets remain.
    EXPECT_EQ(thrown([&] { (void)proofFirst.receive(answers[1], clientGeneration); }),
              text(Code::unexpectedMessage));
    EXPECT_EQ(proofFirst.state(), State::failed);
    EXPECT_FALSE(proofFirst.holdsSecrets());
}

TEST(QUICClientHandshakeTest, ForgedProofsFailTheClient) {
    HandshakeRun run;
    QUICHostHandshake host = run.makeHost();
    QUICClientHandshake client = HandshakeRun::makeClient();
    auto answers = host.receive(client.start(clientGeneration), hostGeneration);
    (void)client.receive(answers[0], clientGeneration);
    // The first answer was accepted, so only the proof check can reject the altered copy.
    Bytes forged = answers[1];
    forged.back() ^= 1;  // the host secret code
    EXPECT_EQ(thrown([&] { (void)client.receive(forged, clientGeneration); }),
              text(QUICAuthenticationExchangeError::Code::hostProofRejected));
    EXPECT_EQ(client.state(), State::failed);
    EXPECT_FALSE(client.holdsSecrets());
}

TEST(QUICClientHandshakeTest, ForgedCompletionFailsTheClient) {
    HandshakeRun run;
    QUICHostHandshake host = run.makeHost();
    QUICClientHandshake client = HandshakeRun::makeClient();
    auto answers = host.receive(client.start(clientGeneration), hostGeneration);
    (void)client.receive(answers[0], clientGeneration);
    (void)host.receive(*client.receive(answers[1], clientGeneration), hostGeneration);
    Bytes completion = host.completeAfterLocalApproval(hostGeneration);
    // Flips the top bit of byte 20, which the completion proof check must detect.
    completion[20] ^= 0x80;
    EXPECT_EQ(thrown([&] { (void)client.receive(completion, clientGeneration); }),
              text(QUICAuthenticationExchangeError::Code::completionProofRejected));
    EXPECT_EQ(client.state(), State::failed);
    // A failed client exposes no negotiated hello, even though the earlier steps succeeded.
    EXPECT_FALSE(client.negotiatedHello().has_value());
}

}  // namespace
}  // namespace olvista
