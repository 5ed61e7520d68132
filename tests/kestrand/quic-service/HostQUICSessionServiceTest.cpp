/*
 * Tests HostQUICSessionService by building it with fake dependencies whose lambdas write into
 * fixture fields: a manual clock, a shared control gate and attempt limiter, a per-client secret
 * map, and counters for diagnostics, port changes, admission releases, peer-link releases and
 * cancelled connections. A test builds a client-side direct-admission exchange, splits its encoded
 * request into a 48-byte header and a body, and passes it to answerDirectAdmission. It checks the
 * reply by decoding it with the same exchange. Fake time moves only through advance(), which polls
 * the io_context around each clock step so coroutines sleeping on the fake clock can wake. Small
 * coroutine wrappers set a flag when a service await ends, so a test can tell whether that await
 * is still pending.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "kestrand/quic-service/HostQUICSessionService.hpp"
#include "olvista/quic-session/QUICDirectAdmissionClientExchange.hpp"
#include "olvista/quic-session/QUICDirectAdmissionHeader.hpp"
#include "tests/fakes/ManualClock.hpp"
#include "tests/olvista/quic-session/QUICHandshakeTestSupport.hpp"

namespace kestrand {
namespace {

using namespace std::chrono_literals;
using quictest::Bytes;
using Kind = olvista::QUICDirectAdmissionKind;

// Index 0 is the shared test client; any other index gets a "bc1_" identifier built from base64url
// of filled bytes, so each index is a distinct client that SetUp can give its own secret.
std::string client(int index) {
    return index == 0
               ? quictest::clientIdentifier()
               : "bc1_" + olvista::Base64URL::encode(quictest::filled(static_cast<std::uint8_t>(index)));
}

// The pointed-to set, termination and flag must outlive the coroutine; tests keep them as locals
// and drive the context to completion inside the same scope.
asio::awaitable<void> revokeThenMark(std::shared_ptr<HostQUICSessionService> service,
                                     const std::set<std::string>* clients,
                                     const olvista::Termination* termination, bool* done) {
    // The coroutine holds its own shared_ptr, so the service stays alive even if the fixture's
    // pointer is replaced while the revoke is pending.
    co_await service->revoke(*clients, *termination);
    *done = true;
}

// Same pattern as revokeThenMark: done becomes true only once releasePeerToPeerLink has fully
// returned.
asio::awaitable<void> releaseThenMark(std::shared_ptr<HostQUICSessionService> service,
                                      HostQUICSessionService::PeerIdentity peer, olvista::UUID session,
                                      bool* done) {
    co_await service->releasePeerToPeerLink(peer, session);
    *done = true;
}

// Each test gets a fresh fixture, so the service, clock, gate, limiter and all counters start over
// per test.
class HostQUICSessionServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Secrets exist for clients 0 to 5, with client i using byte 0x40 + i; a test that erases
        // client 0 restores it with 0x40, the same value.
        for (int i = 0; i < 6; ++i)
            secrets[client(i)] = quictest::filled(static_cast<std::uint8_t>(0x40 + i));
        service = makeService(quictest::binding());
        // A service built with makeService has no direct port until one is set, so tests that want
        // session grants from a fresh service must call setDirectPort again.
        service->setDirectPort(4433);
    }

    std::shared_ptr<HostQUICSessionService> makeService(olvista::QUICTransportBinding binding) {
        HostQUICSessionService::Dependencies d(context.get_executor(), std::move(binding));
        // Each call pre-increments the counter, so the first new generation is
        // quictest::listenerGeneration + 1; setting the counter to 0 makes the next value 1, which
        // lets a test force a generation that does not grow.
        d.nextListenerGeneration = [this] { return ++listenerGenerations; };
        d.controlGate = gate;
        // grantedBinding and grantedFeatures let a test make the configuration disagree with what
        // the service asked for; with both left at their defaults the factory echoes the binding
        // it receives.
        d.configurationFactory = [this](const olvista::UUID& session, const std::string& clientIdentifier,
                                        olvista::QUICSessionPolicy policy, std::uint64_t generation,
                                        const olvista::QUICTransportBinding& b) {
            olvista::HostCapabilities capabilities;
            capabilities.supportedCodecs = {olvista::control_message::VideoCodec::h264};
            return QUICNativeHostSessionConfiguration(
                session, generation, grantedBinding ? *grantedBinding : b, clientIdentifier, capabilities,
                grantedFeatures, policy,
                [this](const std::string& c) -> std::optional<platform::SecureBytes> {
                    // The lookup is made whenever the configuration asks for a secret, so erasing
                    // a client from the map later makes that client unknown from then on.
                    const auto found = secrets.find(c);
                    if (found == secrets.end())
                        return std::nullopt;
                    // The map keeps its Bytes; a SecureBytes is built from them for each lookup.
                    return platform::SecureBytes(found->second);
                },
                [](std::span<const std::uint8_t> bytes) { return quictest::hostKey().sign(bytes); },
                QUICNativeHostSessionConfiguration::makeHostNonce);
        };
        d.clock = clock.clock();
        // The flag is read on every call, so flipping it in the middle of a test changes the very
        // next decision.
        d.authorityIsCurrent = [this] { return authority; };
        d.permitsNewAdmission = [](const std::string&) { return true; };
        // refusal stays empty in every test here, so new admissions are never refused by this
        // hook.
        d.admissionRefusal = [this](const std::string&) { return refusal; };
        d.onAdmissionReleased = [this]() -> asio::awaitable<void> {
            ++released;
            co_return;
        };
        // Without linkHook the activation returns a null release function; with it, each returned
        // function counts one link release, so linkReleases shows how many activations were
        // undone.
        d.activatePeerToPeerLink =
            [this](const std::optional<platform::NetInterface>&) -> std::function<void()> {
            if (!linkHook)
                return nullptr;
            return [this] { ++linkReleases; };
        };
        // Credentials are rebuilt from the secret map on every call, so erasures and restores in a
        // test reach the host side of the exchange.
        d.directAdmission.credentials = [this] {
            olvista::QUICDirectAdmissionHostExchange::Credentials credentials;
            for (const auto& [c, s] : secrets)
                credentials.emplace(c, platform::SecureBytes(s));
            return credentials;
        };
        d.directAdmission.identitySigner = [](std::span<const std::uint8_t> bytes) {
            return quictest::hostKey().sign(bytes);
        };
        // The limiter is shared with the service, so tests can seed failures and read
        // failuresBySource directly.
        d.attemptLimiter = limiter;
        // Uptime is the manual clock's value in nanoseconds, the same scale the restart tests use
        // to compare start times.
        d.uptime = [this] { return clock.now(); };
        d.diagnostic = [this](const std::string& text) { diagnostics.push_back(text); };
        // The lambda reads the listenerClosure member when the listener starts, so a test may
        // replace the closure after makeService and before run().
        d.runDirectListener = [this](HostQUICSessionService::ListenerCallbacks callbacks) {
            return listenerClosure(std::move(callbacks));
        };
        // Every report is appended, so tests can check both the order of reports and that repeated
        // values were filtered out.
        d.directAdmission.onPortChange = [this](std::optional<std::uint16_t> port) -> asio::awaitable<void> {
            portChanges.push_back(port);
            co_return;
        };
        return HostQUICSessionService::make(std::move(d));
    }

    // The index picks both the client and the last digit of the session UUID; identity tests pass
    // an empty policy in place of the {true, false} default.
    olvista::QUICDirectAdmissionClientExchange clientExchange(Kind kind, int index = 0,
                                                              olvista::QUICSessionPolicy policy = {true,
                                                                                                   false}) {
        return olvista::QUICDirectAdmissionClientExchange(
            kind, quictest::uuid("0F0E0D0C-0B0A-4908-8706-05040302010" + std::to_string(index)),
            client(index), platform::SecureBytes(secrets[client(index)]), quictest::hostIdentifier(),
            quictest::hostPublicKey(), olvista::QUICEndpointRole::lockedAccess, quictest::filled(0x11),
            policy, exporter);
    }

    // The first 48 bytes are decoded as the admission header and the rest is passed as the body;
    // the cancel callback counts terminated, which is how tests see a connection being cancelled.
    // The source address is the key the limiter counts attempts under.
    std::optional<QUICDirectAdmissionReply> answer(const olvista::QUICDirectAdmissionClientExchange& exchange,
                                                   HostQUICSessionService::PeerIdentity peer,
                                                   const std::string& source = "192.0.2.1") {
        const auto record = exchange.request().encoded();
        QUICDirectAdmissionPrefix prefix{
            olvista::QUICDirectAdmissionHeader::decode(std::span(record).first(48)),
            Bytes(record.begin() + 48, record.end())};
        return service->answerDirectAdmission(prefix, exporter, peer, source, [this] { ++terminated; });
    }

    // Splits the reply at the same 48-byte header boundary and lets the client exchange check the
    // response.
    olvista::QUICDirectAdmissionResponse verify(const olvista::QUICDirectAdmissionClientExchange& exchange,
                                                const QUICDirectAdmissionReply& reply) {
        const auto header = olvista::QUICDirectAdmissionHeader::decode(std::span(reply.bytes).first(48));
        return exchange.response(header, std::span(reply.bytes).subspan(48));
    }

    // A granted session for client `index` on `peer`.
    olvista::UUID grant(int index, HostQUICSessionService::PeerIdentity peer) {
        // A failed grant records a non-fatal expectation and returns a default UUID, so the test
        // keeps running and later checks show what went wrong.
        const auto reply = answer(clientExchange(Kind::session, index), peer);
        EXPECT_TRUE(reply && reply->sessionIdentifier);
        return reply && reply->sessionIdentifier ? *reply->sessionIdentifier : olvista::UUID{};
    }

    // The first poll lets freshly spawned or ready work reach its sleep before time moves; poll
    // leaves the context stopped once it runs out of work, so restart is needed before each poll,
    // and the second poll runs timers that became due. advance(0s) just runs ready work twice.
    void advance(std::chrono::nanoseconds step) {
        context.restart();
        context.poll();
        clock.advance(step);
        context.restart();
        context.poll();
    }

    // Only the session is set; every other hello field keeps its ClientHelloFields default.
    olvista::QUICClientHello hello(const olvista::UUID& session) {
        quictest::ClientHelloFields fields;
        fields.session = session;
        return fields.make();
    }

    asio::io_context context;
    // The manual clock starts at 1,000,000,000 ns rather than zero.
    fakes::ManualClock clock{1'000'000'000};
    std::map<std::string, Bytes> secrets;
    std::shared_ptr<HostSessionControlGate> gate = std::make_shared<HostSessionControlGate>();
    std::shared_ptr<LockedConnectionAttemptLimiter> limiter =
        std::make_shared<LockedConnectionAttemptLimiter>();
    std::uint64_t listenerGenerations = quictest::listenerGeneration;
    bool authority = true;
    std::optional<olvista::Termination> refusal;
    bool linkHook = false;
    int released = 0;
    int linkReleases = 0;
    int terminated = 0;
    std::vector<std::string> diagnostics;
    std::vector<std::optional<std::uint16_t>> portChanges;
    // By default the listener ends at once; only the run() tests replace it.
    HostQUICSessionService::ListenerClosure listenerClosure =
        [](HostQUICSessionService::ListenerCallbacks) -> asio::awaitable<void> { co_return; };
    std::shared_ptr<HostQUICSessionService> service;
    // What the configuration factory puts into each grant's configuration.
    std::optional<olvista::QUICTransportBinding> grantedBinding;
    std::vector<std::string> grantedFeatures{"compact-control-encoding", "focused-input-context"};
    const Bytes exporter = quictest::filled(0x55);
    // Only the addresses of these ints are used, as distinct peer identities; their values never
    // matter.
    int peerA = 0, peerB = 0;
};

TEST_F(HostQUICSessionServiceTest, aSessionRequestGetsAGrantSignedByTheHostKey) {
    const auto exchange = clientExchange(Kind::session);
    // A failure is seeded first so the test can show that a successful grant clears the source's
    // record.
    limiter->recordFailure("192.0.2.1", clock.now());
    const auto reply = answer(exchange, &peerA);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->sessionIdentifier);
    const auto response = verify(exchange, *reply);
    ASSERT_NE(response.grant(), nullptr);
    EXPECT_EQ(response.grant()->sessionIdentifier(), *reply->sessionIdentifier);
    // No generation has been advanced yet, so the grant carries the binding's starting listener
    // generation.
    EXPECT_EQ(response.grant()->listenerGeneration(), quictest::listenerGeneration);
    EXPECT_TRUE(service->hasGrant(*reply->sessionIdentifier));
    EXPECT_TRUE(limiter->failuresBySource().empty());  // success resets the source
    EXPECT_TRUE(service->directAnsweredPeers().contains(&peerA));
}

// A grant holds the whole host configuration of its session, offering direct admission as well.
TEST_F(HostQUICSessionServiceTest, aGrantHoldsItsSessionsConfigurationWithDirectAdmission) {
    const auto session = grant(0, &peerA);
    const auto admission = service->currentAdmission(session);
    ASSERT_NE(admission, nullptr);
    const auto& configuration = admission->configuration();
    EXPECT_EQ(configuration.sessionIdentifier(), session);
    // The first configuration built by this service carries generation 1.
    EXPECT_EQ(configuration.generation(), 1u);
    EXPECT_EQ(configuration.expectedClientIdentifier(), client(0));
    EXPECT_EQ(configuration.binding(), service->binding());
    // The service appends "quic-direct-admission" after the two features the factory supplied.
    EXPECT_EQ(configuration.supportedFeatures(),
              (std::vector<std::string>{"compact-control-encoding", "focused-input-context",
                                        "quic-direct-admission"}));
}

// The configuration must name the service's binding as a whole: one for another listener
// generation (or another transport key) describes a session this listener did not grant.
TEST_F(HostQUICSessionServiceTest, aConfigurationForAnotherBindingGetsNoGrant) {
    // The other binding differs only in listener generation; the host-identifier check confirms
    // the refusal cannot come from a different host.
    const auto other =
        quictest::binding(olvista::QUICEndpointRole::lockedAccess, quictest::listenerGeneration + 1);
    ASSERT_EQ(other.hostIdentifier(), service->binding().hostIdentifier());
    grantedBinding = other;
    EXPECT_FALSE(answer(clientExchange(Kind::session), &peerA));
    EXPECT_EQ(service->grantCount(), 0u);
    EXPECT_EQ(diagnostics.back().rfind("direct admission not granted error=", 0), 0u);

    // Nor does a configuration whose offer the grant cannot be validated with.
    grantedBinding.reset();
    // The same two features in swapped order are also refused, so the check depends on the order
    // of the offer.
    grantedFeatures = {"focused-input-context", "compact-control-encoding"};
    EXPECT_FALSE(answer(clientExchange(Kind::session), &peerA));
    EXPECT_EQ(service->grantCount(), 0u);
}

TEST_F(HostQUICSessionServiceTest, identityRequestsAreAnsweredAndCountAgainstTheSource) {
    // Eight identity answers all succeed, yet each one counts as an attempt from the source.
    for (int i = 0; i < 8; ++i) {
        const auto exchange = clientExchange(Kind::identity, 0, {});
        const auto reply = answer(exchange, &peerA);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->sessionIdentifier);
        EXPECT_NE(verify(exchange, *reply).identity(), nullptr);
    }
    EXPECT_FALSE(limiter->allowsAttempt("192.0.2.1", clock.now()));  // the ninth is refused
    EXPECT_TRUE(limiter->allowsAttempt("192.0.2.2", clock.now()));
}

TEST_F(HostQUICSessionServiceTest, unknownClientsAndMissingPortsGetNoAnswer) {
    const auto exchange = clientExchange(Kind::session);
    // With the client's secret gone the request gets no answer and exactly one failure is recorded
    // for the source.
    secrets.erase(client(0));
    EXPECT_FALSE(answer(exchange, &peerA));
    EXPECT_EQ(limiter->failuresBySource().at("192.0.2.1").size(), 1u);
    secrets[client(0)] = quictest::filled(0x40);

    // Without a direct port a session request is refused without recording another failure, while
    // an identity request is still answered.
    service->setDirectPort(std::nullopt);
    EXPECT_FALSE(answer(clientExchange(Kind::session), &peerA));
    EXPECT_EQ(limiter->failuresBySource().at("192.0.2.1").size(), 1u);
    EXPECT_EQ(diagnostics.back().rfind("direct admission not granted error=", 0), 0u);
    EXPECT_TRUE(answer(clientExchange(Kind::identity, 0, {}), &peerA));

    // Losing authority refuses even an identity request.
    authority = false;
    EXPECT_FALSE(answer(clientExchange(Kind::identity, 0, {}), &peerA));
}

TEST_F(HostQUICSessionServiceTest, atMostFourGrantsAndOneLivePerClient) {
    // Four distinct clients fill the grants; a fifth client is refused and the count stays at 4.
    for (int i = 0; i < 4; ++i)
        grant(i, &peerA);
    EXPECT_FALSE(answer(clientExchange(Kind::session, 4), &peerA));
    EXPECT_EQ(service->grantCount(), 4u);

    // A fresh service: the same client twice.
    service = makeService(quictest::binding());
    service->setDirectPort(4433);
    grant(0, &peerA);
    EXPECT_FALSE(answer(clientExchange(Kind::session, 0), &peerA));
}

TEST_F(HostQUICSessionServiceTest, anUnconsumedGrantExpiresAt48SecondsAndAnAdmittedOneSurvives) {
    const auto unconsumed = grant(0, &peerA);
    const auto admitted = grant(1, &peerB);
    quictest::ClientHelloFields fields;
    fields.session = admitted;
    fields.client = client(1);
    // Client 1's hello consumes its grant, so only client 0's grant is left unconsumed.
    ASSERT_TRUE(service->admitClientHello(fields.make(),
                                          quictest::uuid("0A0B0C0D-0000-4000-8000-000000000001"), exporter));
    // At 47 s of fake time the unconsumed grant is still held; one more second crosses the 48 s
    // limit.
    advance(47s);
    EXPECT_TRUE(service->hasGrant(unconsumed));
    advance(1s);
    // Finished: the connection that asked for it is cancelled, and the grant is kept until that
    // connection's handling ends.
    EXPECT_FALSE(service->currentAdmission(unconsumed));
    // Only the unconsumed grant's connection is cancelled; the admitted session keeps its
    // admission.
    EXPECT_EQ(terminated, 1);
    EXPECT_TRUE(service->currentAdmission(admitted));
    EXPECT_NE(std::find_if(
                  diagnostics.begin(), diagnostics.end(),
                  [](const std::string& d) { return d.rfind("fresh admission expired unconsumed", 0) == 0; }),
              diagnostics.end());
    // The admitted session still holds its QUIC reservation on the shared gate.
    EXPECT_TRUE(gate->hasQUICReservation());
}

TEST_F(HostQUICSessionServiceTest, aHelloForAnUnknownSessionIsRefused) {
    // No grant exists, so the hello is refused and the diagnostic reports the session as unknown.
    EXPECT_FALSE(service->admitClientHello(hello(quictest::sessionIdentifier()),
                                           quictest::uuid("0A0B0C0D-0000-4000-8000-000000000001"), exporter));
    EXPECT_NE(diagnostics.back().find("known=false"), std::string::npos);
}

TEST_F(HostQUICSessionServiceTest, revocationBoundsEachCloseAndFinishesTheGrant) {
    const auto session = grant(0, &peerA);
    bool closeStarted = false;
    ASSERT_TRUE(
        service->registerTermination(session, &peerA, [&](olvista::Termination) -> asio::awaitable<void> {
            closeStarted = true;
            // The close sleeps an hour of fake time, so revoke can finish only if the service
            // stops waiting for it.
            co_await clock.clock().sleep(std::chrono::hours(1));  // a peer that never takes the close
        }));
    bool done = false;
    olvista::Termination termination;
    termination.code = olvista::TerminationCode::pairingRequired;
    termination.retryDisposition = olvista::RetryDisposition::rePair;
    const std::set<std::string> clients{client(0)};
    // The test expects revoke to still be pending after 2 s of fake time and finished after 3 s.
    asio::co_spawn(context, revokeThenMark(service, &clients, &termination, &done), asio::detached);
    advance(2s);
    EXPECT_TRUE(closeStarted);
    EXPECT_FALSE(done);
    advance(1s);
    EXPECT_TRUE(done);
    EXPECT_EQ(terminated, 1);  // the retained grant's peer was cancelled
    // Revocation advances the listener generation by exactly one, using the fixture counter.
    EXPECT_EQ(service->binding().listenerGeneration(), quictest::listenerGeneration + 1);
    EXPECT_NE(std::find_if(diagnostics.begin(), diagnostics.end(),
                           [](const std::string& d) {
                               return d.rfind("revoked session close not delivered", 0) == 0;
                           }),
              diagnostics.end());
}

// A client unpaired during its session is told so by the session's close, which takes up to 2 s. A
// session request of another paired client meanwhile must not cancel that connection: the close
// ends it. A session whose admission ended for any other reason is still swept.
TEST_F(HostQUICSessionServiceTest, aSessionRequestLeavesAClosingRevokedSessionToItsClose) {
    const auto revoked = grant(0, &peerA);
    ASSERT_TRUE(service->admitClientHello(hello(revoked),
                                          quictest::uuid("0A0B0C0D-0000-4000-8000-000000000001"), exporter));
    ASSERT_TRUE(service->registerTermination(
        revoked, &peerA, [](olvista::Termination) -> asio::awaitable<void> { co_return; }));
    // Erasing the secret ends the admission at once, since the credential is looked up when
    // admission is checked.
    secrets.erase(client(0));
    ASSERT_FALSE(service->currentAdmission(revoked));

    int peerC = 0;
    grant(1, &peerB);
    // Grants for other clients leave the revoked session's connection alone and keep its grant
    // while its close runs.
    EXPECT_EQ(terminated, 0) << "the revoked session's connection was cancelled during its close";
    EXPECT_TRUE(service->hasGrant(revoked));
    grant(2, &peerC);
    EXPECT_EQ(terminated, 0);

    // The host's control taken back ends the admission whatever the credential: the next request's
    // sweep cancels it.
    gate->invalidateAll();
    int peerD = 0;
    grant(3, &peerD);
    EXPECT_EQ(terminated, 1);
}

TEST_F(HostQUICSessionServiceTest, aListenerGenerationThatDoesNotGrowEndsTheService) {
    const auto unconsumed = grant(0, &peerA);
    // After a generation advance the unconsumed grant is either gone or has no current admission.
    service->advanceListenerGeneration();
    EXPECT_FALSE(service->hasGrant(unconsumed) && service->currentAdmission(unconsumed));
    listenerGenerations = 0;
    // The counter now yields 1, which does not exceed the current generation, so the service ends
    // with invalidConfiguration.
    service->advanceListenerGeneration();
    EXPECT_EQ(service->terminalError(), QUICInteractiveConnectionError::Code::invalidConfiguration);
    // A later finish does not replace the first terminal error, and no termination can be
    // registered after it.
    service->finish(QUICInteractiveConnectionError::Code::cancelled);
    EXPECT_EQ(service->terminalError(), QUICInteractiveConnectionError::Code::invalidConfiguration);
    EXPECT_FALSE(service->registerTermination(unconsumed, &peerA, nullptr));
}

TEST_F(HostQUICSessionServiceTest, peersHoldAndReleaseTheirLinkOnce) {
    linkHook = true;
    const auto session = grant(0, &peerA);
    // Only the peer that was answered for the session may hold its link; peerB is refused.
    EXPECT_FALSE(service->holdPeerToPeerLink(&peerB, session, std::nullopt, [] {}));
    EXPECT_TRUE(service->holdPeerToPeerLink(&peerA, session, platform::NetInterface{"awdl0", 3}, [] {}));
    // Holding the link a second time succeeds too, yet the test expects only one link release
    // afterwards.
    EXPECT_TRUE(service->holdPeerToPeerLink(&peerA, session, platform::NetInterface{"awdl0", 3}, [] {}));
    bool done = false;
    asio::co_spawn(context, releaseThenMark(service, &peerA, session, &done), asio::detached);
    // run() is enough here because releasing involves no fake-clock timers.
    context.run();
    EXPECT_TRUE(done);
    EXPECT_EQ(linkReleases, 1);
    // Releasing the link also drops the grant and calls onAdmissionReleased once.
    EXPECT_FALSE(service->hasGrant(session));
    EXPECT_EQ(released, 1);
}

// Records whatever run() throws, so a test can inspect the terminal error after the coroutine
// ends.
asio::awaitable<void> runThenRecord(std::shared_ptr<HostQUICSessionService> service,
                                    std::exception_ptr* error, bool* done) {
    try {
        co_await service->run();
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}

TEST_F(HostQUICSessionServiceTest, aFailingListenerRestartsAfterGrowingDelays) {
    service = makeService(quictest::binding());
    std::vector<std::uint64_t> startedAt;
    listenerClosure = [&](HostQUICSessionService::ListenerCallbacks) -> asio::awaitable<void> {
        startedAt.push_back(clock.now());
        throw std::runtime_error("no socket");
        co_return;
    };
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(context, runThenRecord(service, &error, &done), asio::detached);
    advance(0s);
    ASSERT_EQ(startedAt.size(), 1u);
    // Restart delays start at 500 ms, double each time and stay at 8 s from then on.
    const std::vector<std::chrono::milliseconds> delays{500ms, 1s, 2s, 4s, 8s, 8s};
    for (std::size_t i = 0; i < delays.size(); ++i) {
        // One millisecond before each delay no new start may happen; the exact gap between starts
        // is checked in nanoseconds.
        advance(delays[i] - 1ms);
        EXPECT_EQ(startedAt.size(), i + 1);
        advance(1ms);
        ASSERT_EQ(startedAt.size(), i + 2);
        EXPECT_EQ(startedAt[i + 1] - startedAt[i],
                  static_cast<std::uint64_t>(std::chrono::nanoseconds(delays[i]).count()));
    }
    std::vector<std::string> attempts;
    for (const auto& d : diagnostics) {
        if (d.rfind("direct listener restarting attempt=", 0) == 0)
            attempts.push_back(d.substr(35));
    }
    // Seven restarts were scheduled, one more than the six delays checked, and the attempt number
    // stays at 5 once reached.
    EXPECT_EQ(attempts, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "5"}));
    EXPECT_EQ(service->directListenerRestartAttempt(), 5);

    // The service ends: the loop stops and run() throws the terminal error.
    service->finish(QUICInteractiveConnectionError::Code::cancelled);
    // Advancing 8 s lets the pending restart wait end, so run() sees the finished service and
    // throws its terminal code.
    advance(8s);
    EXPECT_TRUE(done);
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const QUICInteractiveConnectionError& e) {
        EXPECT_EQ(e.code, QUICInteractiveConnectionError::Code::cancelled);
    }
    EXPECT_EQ(service->grantCount(), 0u);
}

TEST_F(HostQUICSessionServiceTest, aReadyPortResetsTheBackOffAndRepeatsAreNotReported) {
    service = makeService(quictest::binding());
    int runs = 0;
    listenerClosure = [&](HostQUICSessionService::ListenerCallbacks callbacks) -> asio::awaitable<void> {
        ++runs;
        if (runs == 3) {
            // Repeating the same port is reported only once; when the run ends the service reports
            // nullopt.
            callbacks.port(5000);
            callbacks.port(5000);
            co_await clock.clock().sleep(1ms);  // let the reports land
        }
        co_return;
    };
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(context, runThenRecord(service, &error, &done), asio::detached);
    advance(0s);
    advance(500ms);
    // Runs start at 0 s, 0.5 s and 1.5 s of fake time; the third reports its port, then ends 1 ms
    // later.
    advance(1s);  // third run: ready, then ends
    advance(1ms);
    EXPECT_EQ(portChanges, (std::vector<std::optional<std::uint16_t>>{5000, std::nullopt}));
    // The ready port resets the attempt number to 0, and the restart after the third run makes it
    // 1.
    EXPECT_EQ(service->directListenerRestartAttempt(), 1);  // reset to 0 by the ready port, then one restart
    const auto before = runs;
    // The next restart comes after 500 ms, the first delay again, confirming the reset back-off.
    advance(500ms);
    EXPECT_EQ(runs, before + 1);
    service->finish(QUICInteractiveConnectionError::Code::cancelled);
    advance(10s);
    EXPECT_TRUE(done);
}

TEST_F(HostQUICSessionServiceTest, aSecondRunIsRefusedAndARunWithoutAuthorityEndsCancelled) {
    service = makeService(quictest::binding());
    authority = false;
    std::exception_ptr first, second;
    bool firstDone = false, secondDone = false;
    asio::co_spawn(context, runThenRecord(service, &first, &firstDone), asio::detached);
    advance(0s);
    // The second run() is started on the same service after the first has already been polled.
    asio::co_spawn(context, runThenRecord(service, &second, &secondDone), asio::detached);
    advance(0s);
    ASSERT_TRUE(firstDone && secondDone);
    // Both errors are expected to be QUICInteractiveConnectionError; the lambda returns the code
    // it carries.
    const auto code = [](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const QUICInteractiveConnectionError& error) {
            return error.code;
        }
    };
    // Without authority the first run ends cancelled, while a second run on the same service is
    // refused with invalidConfiguration.
    EXPECT_EQ(code(first), QUICInteractiveConnectionError::Code::cancelled);
    EXPECT_EQ(code(second), QUICInteractiveConnectionError::Code::invalidConfiguration);
}

}  // namespace
}  // namespace kestrand
