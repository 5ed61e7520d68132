// The session service behind a real QUIC listener on loopback, with the identity from the store,
// and a real QUIC client using the protocol library's client half of the direct admission.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/io_context.hpp>
#include <filesystem>

#include "kestrand/quic-service/HostQUICSessionService.hpp"
#include "kestrand/quic-service/LockedHostQUICIdentity.hpp"
#include "kestrand/quic-service/PeerToPeerOnlyInterfaceRestriction.hpp"
#include "olvista/quic-session/QUICDirectAdmissionClientExchange.hpp"
#include "olvista/quic-session/QUICDirectAdmissionHeader.hpp"
#include "platform/keychain/KeychainFileStore.hpp"
#include "tests/kestrand/quic-transport/LoopbackHost.hpp"
#include "tests/olvista/quic-session/QUICHandshakeTestSupport.hpp"

namespace kestrand {
namespace {

using namespace std::chrono_literals;
using namespace kestrand::testing;
using platform::testing::runUntil;
using Kind = olvista::QUICDirectAdmissionKind;
namespace Identifiers = olvista::ProtocolIdentifiers::QUIC;
using quictest::Bytes;

// A session that plays the client's part of the handshake through the service's callbacks: its
// hello is admitted, then it reports itself authenticated, then it ends.
struct ScriptedPeerSession final : HostPeerSession, std::enable_shared_from_this<ScriptedPeerSession> {
    // setup carries the session identifier, the generation and the service callbacks the script
    // calls in order.
    explicit ScriptedPeerSession(HostPeerSessionSetup setup) : setup(std::move(setup)) {}
    // The hello takes its session identifier from setup so that it matches the grant. A refused
    // admission throws admissionRejected, which ends the run before authentication. Otherwise the
    // session hands itself and the test identities to onAuthenticated and records the setup
    // generation once that returns.
    asio::awaitable<void> run() override {
        // Values are named before each await: temporaries inside an awaited call trip GCC 12.
        quictest::ClientHelloFields fields;
        fields.session = setup.sessionIdentifier;
        auto hello = fields.make();
        auto admission = setup.onHostAdmission(std::move(hello));
        admitted = co_await std::move(admission);
        if (!admitted)
            throw QUICInteractiveConnectionError(QUICInteractiveConnectionError::Code::admissionRejected);
        HostPeerAuthentication authentication{
            quictest::clientIdentifier(), quictest::hostIdentifier(), false, {}};
        std::shared_ptr<HostPeerSession> self = shared_from_this();
        auto authenticating = setup.onAuthenticated(self, std::move(authentication));
        co_await std::move(authenticating);
        generationWhileRunning = setup.generation;
    }
    asio::awaitable<void> sendClose(olvista::Termination) override { co_return; }
    HostPeerSessionSetup setup;
    bool admitted = false;
    std::uint64_t generationWhileRunning = 0;
};

class HostQUICSessionServiceLoopbackTest : public ::testing::Test {
protected:
    // When true, runSession is replaced by a recorder, so an interactive stream stops at the
    // recorded session identifier; HostQUICSessionServicePeerTest returns false, so the stream
    // goes on to makePeerSession instead.
    virtual bool hooksSessions() const { return true; }

    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so pattern holds the new directory's path
        // afterwards; the directory is removed in TearDown.
        char pattern[] = "/tmp/brivon-loopback-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        identity = std::make_unique<LockedHostQUICIdentity>(
            std::make_shared<platform::KeychainFileStore>(directory / "quic-identity"));
        // The identity is loaded from, or created in, a file store inside the temporary directory,
        // with the current time given as seconds in a double.
        material = identity->loadOrCreate(
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
        secret = quictest::filled(0x44);

        // The transport key hash and generation come from the stored identity, so the binding
        // describes the certificate the listener presents and the client pins.
        olvista::QUICTransportBinding binding(
            quictest::hostIdentifier(), quictest::hostPublicKey(),
            Bytes(material.publicKeySHA256.begin(), material.publicKeySHA256.end()),
            material.transportKeyGeneration, 1, olvista::QUICEndpointRole::lockedAccess);
        HostQUICSessionService::Dependencies d(context.get_executor(), binding);
        // Each listener start takes the next generation; because the counter starts at 1, the
        // first listener gets 2.
        d.nextListenerGeneration = [this] { return ++listenerGenerations; };
        d.controlGate = gate;
        // Every session is configured with the same fixture secret whatever the client, and with
        // the real host nonce maker.
        d.configurationFactory = [this](const olvista::UUID& session, const std::string& client,
                                        olvista::QUICSessionPolicy policy, std::uint64_t generation,
                                        const olvista::QUICTransportBinding& b) {
            olvista::HostCapabilities capabilities;
            capabilities.supportedCodecs = {olvista::control_message::VideoCodec::h264};
            return QUICNativeHostSessionConfiguration(
                session, generation, b, client, capabilities, {}, policy,
                [this](const std::string&) -> std::optional<platform::SecureBytes> {
                    return platform::SecureBytes(secret);
                },
                [](std::span<const std::uint8_t> bytes) { return quictest::hostKey().sign(bytes); },
                QUICNativeHostSessionConfiguration::makeHostNonce);
        };
        // The service runs on the manual clock, so grant expiry moves only with manual.advance.
        d.clock = manual.clock();
        // The defaults from here on are permissive: authority is always current, every client may
        // be admitted, nothing is refused, and a release does nothing.
        d.authorityIsCurrent = [] { return true; };
        d.permitsNewAdmission = [](const std::string&) { return true; };
        d.admissionRefusal = [](const std::string&) { return std::optional<olvista::Termination>(); };
        d.onAdmissionReleased = []() -> asio::awaitable<void> { co_return; };
        // No peer-to-peer link is brought up; the empty function returned is what the service is
        // given for undoing it.
        d.activatePeerToPeerLink = [](const std::optional<platform::NetInterface>&) {
            return std::function<void()>();
        };
        // Only the test client is known, with the same secret that exchangeFor gives the client
        // side, so the host can check the client's request.
        d.directAdmission.credentials = [this] {
            olvista::QUICDirectAdmissionHostExchange::Credentials credentials;
            credentials.emplace(quictest::clientIdentifier(), platform::SecureBytes(secret));
            return credentials;
        };
        d.directAdmission.identitySigner = [](std::span<const std::uint8_t> bytes) {
            return quictest::hostKey().sign(bytes);
        };
        // SetUp waits until this sets port, so no test starts before the listener is bound.
        d.directAdmission.onPortChange = [this](std::optional<std::uint16_t> value) -> asio::awaitable<void> {
            port = value;
            co_return;
        };
        // The limiter is shared so that tests can read failuresBySource directly.
        d.attemptLimiter = limiter;
        d.diagnostic = [this](const std::string& text) { diagnostics.push_back(text); };
        d.uptime = [this] { return manual.now(); };
        // The service's own handler and end callback are wrapped with counters and passed to a
        // real listener on ::1.
        d.runDirectListener = [this](HostQUICSessionService::ListenerCallbacks callbacks) {
            QUICNativeListenerParameters parameters;
            parameters.port = callbacks.port;
            // Counted on the way through, to see what the listener leaves running when it stops.
            parameters.handler =
                [this, handler = callbacks.handler](
                    std::shared_ptr<QUICNativeConnection> connection) -> asio::awaitable<void> {
                ++startedBodies;
                std::exception_ptr failure;
                // A failing handler is caught so endedBodies is counted before the failure is
                // rethrown; without this, a throwing body would never be counted as ended.
                try {
                    auto serving = handler(std::move(connection));
                    co_await std::move(serving);
                } catch (...) {
                    failure = std::current_exception();
                }
                ++endedBodies;
                if (failure)
                    std::rethrow_exception(failure);
            };
            parameters.connectionEnded =
                [this, ended = callbacks.connectionEnded](
                    std::shared_ptr<QUICNativeConnection> connection) -> asio::awaitable<void> {
                // Takes a snapshot of how many bodies had ended before the service's end callback
                // runs for this connection.
                bodiesEndedAtConnectionEnds.push_back(endedBodies);
                auto ending = ended(std::move(connection));
                co_await std::move(ending);
                ++endedConnections;
            };
            parameters.sourceAllowed = callbacks.sourceAllowed;
            parameters.identity = material.securityIdentity;
            parameters.peerToPeerIncluded = true;
            parameters.clock = manual.clock();
            parameters.isCurrent = [] { return true; };
            parameters.pathPolicy = [](const platform::NetPath& path) {
                return PeerToPeerOnlyInterfaceRestriction::pathIsPermitted(path, true, false);
            };
            // Only the loopback address is served, with the stored identity and the manual clock.
            parameters.localAddress = "::1";
            return runQUICNativeListener(std::move(parameters));
        };
        if (hooksSessions()) {
            // Records the session named by an interactive stream and returns at once, without
            // running a session.
            d.runSession = [this](std::shared_ptr<HostQUICSessionService>, HostQUICSessionService::Connection,
                                  olvista::UUID session,
                                  std::shared_ptr<SessionByteTransport>) -> asio::awaitable<void> {
                interactiveSessions.push_back(session);
                co_return;
            };
        }
        // Each scripted peer is kept so tests can read whether it was admitted and which setup it
        // received.
        d.makePeerSession = [this](HostPeerSessionSetup setup) {
            auto session = std::make_shared<ScriptedPeerSession>(std::move(setup));
            peerSessions.push_back(session);
            return session;
        };
        // Records the session, the client identifier and the generation handed over, for
        // HostQUICSessionServicePeerTest.
        d.onAuthenticated = [this](olvista::UUID session, std::shared_ptr<HostPeerSession>,
                                   HostPeerAuthentication authentication,
                                   std::uint64_t generation) -> asio::awaitable<void> {
            authenticated.emplace_back(session, authentication.clientIdentifier, generation);
            co_return;
        };
        service = HostQUICSessionService::make(std::move(d));
        // The service runs as a launched coroutine; running->done tells TearDown and the stop test
        // that it has finished.
        running = launch(context, service->run());
        ASSERT_TRUE(runUntil(context, [&] { return port.has_value(); }));
    }

    // Client connections are cancelled first, then the service is finished and the context runs
    // until the service coroutine completes; the directory is removed last.
    void TearDown() override {
        for (auto& client : clients)
            client->cancel();
        service->finish(QUICInteractiveConnectionError::Code::cancelled);
        EXPECT_TRUE(runUntil(context, [&] { return running->done; })) << "the service did not stop";
        std::filesystem::remove_all(directory);
    }

    // The peer is accepted only if its certificate's SHA-256 matches the stored material. The
    // connection is returned without waiting for it to become ready, so the refusal test can watch
    // it fail.
    std::shared_ptr<platform::QuicConnection> startConnecting() {
        platform::ClientParameters parameters;
        parameters.quic = platform::testing::testOptions();
        parameters.verifyPeer =
            platform::pinCertificateSha256(platform::Sha256::hash(material.certificateDER));
        auto client = platform::QuicConnection::connect(
            context.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("::1"), *port),
            std::move(parameters));
        client->start();
        clients.push_back(client);
        return client;
    }
    // Runs the context until the handshake completes; a failure is reported but the client is
    // still returned.
    std::shared_ptr<platform::QuicConnection> connect() {
        auto client = startConnecting();
        EXPECT_TRUE(runUntil(
            context, [&] { return client->state().kind == platform::QuicConnection::State::Kind::ready; }));
        return client;
    }

    // The seed selects the request identifier, so each call in a test gets its own. The exporter
    // is derived from this client's connection with the admission label and that identifier, which
    // ties the exchange to this one connection. Only session requests carry a policy.
    olvista::QUICDirectAdmissionClientExchange exchangeFor(const platform::QuicConnection& client, Kind kind,
                                                           std::uint8_t seed) {
        const auto request = uuidOf(seed);
        const auto exporter = clientExporter(client, Identifiers::admissionExporterLabel, request);
        return olvista::QUICDirectAdmissionClientExchange(
            kind, request, quictest::clientIdentifier(), platform::SecureBytes(secret),
            quictest::hostIdentifier(), quictest::hostPublicKey(), olvista::QUICEndpointRole::lockedAccess,
            quictest::filled(0x11),
            kind == Kind::session ? olvista::QUICSessionPolicy{true, false} : olvista::QUICSessionPolicy{},
            exporter);
    }

    // Sends the request on the first stream; the outcome is the answer.
    std::shared_ptr<Launched<Bytes>> beginAdmission(
        const std::shared_ptr<platform::QuicConnection>& client,
        const olvista::QUICDirectAdmissionClientExchange& exchange) {
        // The coroutine takes the client and the encoded record by value so that both outlive the
        // caller's temporaries across suspensions. It reads the stream until the host ends it.
        return launch(
            context,
            [](std::shared_ptr<platform::QuicConnection> client, Bytes record) -> asio::awaitable<Bytes> {
                auto stream = co_await openAndSend(client, true, std::move(record), false);
                co_return co_await platform::testing::readAll(stream);
            }(client, exchange.request().encoded()));
    }
    // Sends the request on the first stream and reads the answer (empty when there is none).
    Bytes admit(const std::shared_ptr<platform::QuicConnection>& client,
                const olvista::QUICDirectAdmissionClientExchange& exchange) {
        auto answer = beginAdmission(client, exchange);
        EXPECT_TRUE(runUntil(context, [&] { return answer->done; }));
        // A launch that ended without a value, for instance by throwing, gives empty bytes, which
        // tests check before calling verify.
        return answer->value.value_or(Bytes{});
    }

    olvista::QUICDirectAdmissionResponse verify(const olvista::QUICDirectAdmissionClientExchange& exchange,
                                                const Bytes& answer) {
        // The answer's first 48 bytes are decoded as the header, and the rest goes with it to the
        // exchange, which checks the response.
        const auto header = olvista::QUICDirectAdmissionHeader::decode(std::span(answer).first(48));
        return exchange.response(header, std::span(answer).subspan(48));
    }

    asio::io_context context;
    fakes::ManualClock manual;
    std::filesystem::path directory;
    std::unique_ptr<LockedHostQUICIdentity> identity;
    HostQUICIdentity::Material material;
    Bytes secret;
    std::uint64_t listenerGenerations = 1;
    std::shared_ptr<LockedConnectionAttemptLimiter> limiter =
        std::make_shared<LockedConnectionAttemptLimiter>();
    std::optional<std::uint16_t> port;
    std::vector<olvista::UUID> interactiveSessions;
    int startedBodies = 0;
    int endedBodies = 0;
    int endedConnections = 0;
    std::vector<int> bodiesEndedAtConnectionEnds;
    std::vector<std::string> diagnostics;
    std::string allDiagnostics() const {
        std::string text;
        for (const auto& d : diagnostics)
            text += d + "\n";
        return text;
    }
    std::shared_ptr<HostSessionControlGate> gate = std::make_shared<HostSessionControlGate>();
    std::vector<std::shared_ptr<ScriptedPeerSession>> peerSessions;
    std::vector<std::tuple<olvista::UUID, std::string, std::uint64_t>> authenticated;
    std::shared_ptr<HostQUICSessionService> service;
    std::shared_ptr<Launched<void>> running;
    std::vector<std::shared_ptr<platform::QuicConnection>> clients;
};

// Even an answered identity request adds one entry to the source's failure list.
TEST_F(HostQUICSessionServiceLoopbackTest, identityRequestIsAnsweredWithTheSignedTransportIdentity) {
    auto client = connect();
    const auto exchange = exchangeFor(*client, Kind::identity, 0x21);
    const auto answer = admit(client, exchange);
    ASSERT_FALSE(answer.empty());
    const auto response = verify(exchange, answer);  // checks the signature against the host key
    ASSERT_NE(response.identity(), nullptr);
    EXPECT_EQ(response.identity()->transportPublicKeySHA256(),
              Bytes(material.publicKeySHA256.begin(), material.publicKeySHA256.end()));
    EXPECT_EQ(response.identity()->transportKeyGeneration(), material.transportKeyGeneration);
    EXPECT_EQ(limiter->failuresBySource().at("::1").size(), 1u);
}

// The grant's session identifier, sent in an interactive stream header, reaches the hooked
// runSession. Advancing the manual clock then expires the grant.
TEST_F(HostQUICSessionServiceLoopbackTest, sessionRequestIsGrantedAndTheInteractiveStreamReachesTheSession) {
    auto client = connect();
    const auto exchange = exchangeFor(*client, Kind::session, 0x22);
    const auto answer = admit(client, exchange);
    ASSERT_FALSE(answer.empty());
    const auto response = verify(exchange, answer);
    ASSERT_NE(response.grant(), nullptr);
    const auto session = response.grant()->sessionIdentifier();
    EXPECT_TRUE(service->hasGrant(session));

    const olvista::QUICStreamHeader header(olvista::QUICStreamKind::interactive,
                                           olvista::QUICStreamOpener::client, session, 0, olvista::UUID{});
    auto interactive = launch(context, openAndSend(client, true, streamHeaderBytes(header), false));
    ASSERT_TRUE(runUntil(context, [&] { return interactiveSessions.size() == 1; }));
    EXPECT_EQ(interactiveSessions[0], session);

    // The grant expires unconsumed at 48 s.
    manual.advance(48s);
    // The wait is given up to 1 s; the check that follows is what decides the test.
    runUntil(
        context, [&] { return !service->currentAdmission(session); }, 1000ms);
    EXPECT_FALSE(service->currentAdmission(session));
}

TEST_F(HostQUICSessionServiceLoopbackTest, theServiceStopsOnlyAfterTheConnectionsItServesHaveEnded) {
    // Answered, this connection waits for its interactive stream: nothing of the service's own
    // ends it, only the end of the listener.
    auto client = connect();
    const auto exchange = exchangeFor(*client, Kind::identity, 0x27);
    ASSERT_FALSE(admit(client, exchange).empty());
    ASSERT_EQ(startedBodies, 1);
    EXPECT_EQ(endedBodies, 0);

    // Finishing the service must wait for the listener's open connection: the body and the
    // connection end are each counted once before running is done.
    service->finish(QUICInteractiveConnectionError::Code::cancelled);
    ASSERT_TRUE(runUntil(context, [&] { return running->done; }));
    EXPECT_EQ(endedBodies, 1);
    EXPECT_EQ(endedConnections, 1);
    // Its start returned only after the body had (the connection end follows the start).
    EXPECT_EQ(bodiesEndedAtConnectionEnds, std::vector<int>{1});
}

TEST_F(HostQUICSessionServiceLoopbackTest, aSecondConnectionFromTheSameSourceWaitsItsTurn) {
    // Two connections from one source (::1), as two devices behind one router would make, each with
    // its request in: the listener serves the second once the first is answered, so the service
    // refuses neither for its source, and counts each identity request once.
    auto first = connect();
    // Both connections are ready before either sends its request.
    auto second = connect();
    const auto firstExchange = exchangeFor(*first, Kind::identity, 0x23);
    const auto secondExchange = exchangeFor(*second, Kind::identity, 0x28);
    auto firstAnswer = beginAdmission(first, firstExchange);
    auto secondAnswer = beginAdmission(second, secondExchange);
    ASSERT_TRUE(runUntil(context, [&] { return firstAnswer->done && secondAnswer->done; }));
    ASSERT_FALSE(firstAnswer->value.value_or(Bytes{}).empty());
    ASSERT_FALSE(secondAnswer->value.value_or(Bytes{}).empty());
    EXPECT_NE(verify(firstExchange, *firstAnswer->value).identity(), nullptr);
    EXPECT_NE(verify(secondExchange, *secondAnswer->value).identity(), nullptr);
    EXPECT_EQ(startedBodies, 2);
    EXPECT_EQ(limiter->failuresBySource().at("::1").size(), 2u);
    EXPECT_EQ(allDiagnostics().find("refused before admission"), std::string::npos) << allDiagnostics();
}

TEST_F(HostQUICSessionServiceLoopbackTest, theNinthFailureOfASourceWithinAMinuteIsRefused) {
    // The manual clock never moves, so all eight answered requests fall within one minute and each
    // is counted against ::1.
    for (int i = 0; i < 8; ++i) {
        auto client = connect();
        const auto exchange = exchangeFor(*client, Kind::identity, static_cast<std::uint8_t>(0x30 + i));
        ASSERT_FALSE(admit(client, exchange).empty()) << i;
        client->cancel();
    }
    // Refused at the door, before its handshake: the host spends nothing more on it, and the
    // refusal itself is not counted.
    auto refused = startConnecting();
    // The ninth attempt fails with a refused connection and no negotiated protocol, and the count
    // stays at eight.
    EXPECT_TRUE(runUntil(context, [&] { return refused->isTerminal(); }));
    ASSERT_TRUE(refused->state().error);
    EXPECT_TRUE(refused->state().error->isPosix(ECONNREFUSED)) << refused->state().error->what();
    EXPECT_FALSE(refused->negotiatedAlpn()) << "no handshake";
    EXPECT_EQ(limiter->failuresBySource().at("::1").size(), 8u);
}

class HostQUICSessionServicePeerTest : public HostQUICSessionServiceLoopbackTest {
protected:
    // Without the runSession hook, the interactive stream runs through makePeerSession and
    // onAuthenticated.
    bool hooksSessions() const override { return false; }
};

// The interactive stream of a granted session makes one scripted peer, which is admitted and
// authenticated with the test client.
TEST_F(HostQUICSessionServicePeerTest, sessionRequestInteractiveStreamHelloAdmittedAuthenticated) {
    auto client = connect();
    const auto exchange = exchangeFor(*client, Kind::session, 0x24);
    const auto answer = admit(client, exchange);
    ASSERT_FALSE(answer.empty());
    const auto session = verify(exchange, answer).grant()->sessionIdentifier();

    const olvista::QUICStreamHeader header(olvista::QUICStreamKind::interactive,
                                           olvista::QUICStreamOpener::client, session, 0, olvista::UUID{});
    auto interactive = launch(context, openAndSend(client, true, streamHeaderBytes(header), false));
    ASSERT_TRUE(runUntil(context, [&] { return authenticated.size() == 1; })) << allDiagnostics();
    ASSERT_EQ(peerSessions.size(), 1u);
    EXPECT_TRUE(peerSessions[0]->admitted);
    EXPECT_EQ(std::get<0>(authenticated[0]), session);
    EXPECT_EQ(std::get<1>(authenticated[0]), quictest::clientIdentifier());
    // The generation handed over is the control gate's, not the grant's session generation.
    EXPECT_EQ(std::get<2>(authenticated[0]), gate->currentGeneration());
    EXPECT_EQ(peerSessions[0]->setup.generation, 1u);
    // The session ended: its connection is closed and the consumed grant is finished.
    ASSERT_TRUE(runUntil(context, [&] { return !service->hasGrant(session); }));
    EXPECT_FALSE(gate->hasReservation());
}

// A second connection that has passed its own identity admission opens an interactive stream
// naming the first connection's session.
TEST_F(HostQUICSessionServicePeerTest, aPeerOnAnotherConnectionIsRefused) {
    auto asker = connect();
    const auto exchange = exchangeFor(*asker, Kind::session, 0x25);
    const auto session = verify(exchange, admit(asker, exchange)).grant()->sessionIdentifier();
    auto other = connect();
    // The other connection must first pass its own admission to open an interactive stream.
    const auto identityExchange = exchangeFor(*other, Kind::identity, 0x26);
    ASSERT_FALSE(admit(other, identityExchange).empty());
    const olvista::QUICStreamHeader header(olvista::QUICStreamKind::interactive,
                                           olvista::QUICStreamOpener::client, session, 0, olvista::UUID{});
    auto interactive = launch(context, openAndSend(other, true, streamHeaderBytes(header), false));
    // Gives the other connection up to 2 s to leave the ready state; the checks below decide the
    // test.
    runUntil(
        context, [&] { return other->state().kind != platform::QuicConnection::State::Kind::ready; }, 2000ms);
    EXPECT_TRUE(peerSessions.empty());
    EXPECT_TRUE(service->currentAdmission(session));  // the grant stays usable by its own connection
}

}  // namespace
}  // namespace kestrand
