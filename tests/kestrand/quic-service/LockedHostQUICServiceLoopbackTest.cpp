// The locked-host QUIC service with its real listener on loopback: a client's session request,
// its interactive stream and the hand-over of the authenticated session to the network service.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/io_context.hpp>
#include <filesystem>

#include "kestrand/quic-service/LockedHostQUICIdentity.hpp"
#include "kestrand/quic-service/LockedHostQUICService.hpp"
#include "kestrand/quic-session/QUICApplicationTransportError.hpp"
#include "kestrand/quic-transfers/QUICTransferConnectionError.hpp"
#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/quic-session/QUICDirectAdmissionClientExchange.hpp"
#include "olvista/quic-session/QUICDirectAdmissionHeader.hpp"
#include "platform/keychain/KeychainFileStore.hpp"
#include "tests/kestrand/quic-transport/LoopbackHost.hpp"
#include "tests/olvista/messages/FeatureFamilySamples.hpp"
#include "tests/olvista/quic-session/QUICHandshakeTestSupport.hpp"
#include "tests/olvista/quic-session/QUICSessionPipe.hpp"
#include "tests/shared/LockedHostProvisionFixture.hpp"

namespace kestrand {
namespace {

using namespace std::chrono_literals;
using namespace kestrand::testing;
using platform::testing::runUntil;
using Kind = olvista::QUICDirectAdmissionKind;
namespace Identifiers = olvista::ProtocolIdentifiers::QUIC;
using quictest::Bytes;

// Refuses every registration with serviceNotRunning, so nothing is advertised. The tests reach the
// service through its direct port instead.
class NullDnssd final : public platform::DnssdService {
public:
    std::int32_t registerService(const platform::DnssdRegistrationRequest&, Reply,
                                 std::unique_ptr<platform::DnssdServiceReference>&) override {
        return serviceNotRunning;
    }
};

// Plays the session layer: the hello, then authentication, with a hook in between.
struct ScriptedSession final : HostPeerSession, std::enable_shared_from_this<ScriptedSession> {
    ScriptedSession(HostPeerSessionSetup setup, std::string hostIdentifier,
                    std::function<void()> beforeAuthentication)
        : setup(std::move(setup)),
          hostIdentifier(std::move(hostIdentifier)),
          beforeAuthentication(std::move(beforeAuthentication)) {}
    // Sends a client hello for the setup's session to onHostAdmission and stops if it is not
    // admitted. Otherwise it runs the hook and asks onAuthenticated to accept the session. Success
    // sets authenticated, while a QUICInteractiveConnectionError records its code in refusal.
    asio::awaitable<void> run() override {
        // Values are named before each await: temporaries inside an awaited call trip GCC 12.
        quictest::ClientHelloFields fields;
        fields.session = setup.sessionIdentifier;
        fields.host = hostIdentifier;
        auto hello = fields.make();
        auto admission = setup.onHostAdmission(std::move(hello));
        admitted = co_await std::move(admission);
        if (!admitted)
            co_return;
        // The hook runs between admission and authentication, which is where a test can move the
        // gate's generation.
        beforeAuthentication();
        HostPeerAuthentication authentication{quictest::clientIdentifier(), hostIdentifier, false, {}};
        // The session hands itself over as a shared_ptr. That is why it derives from
        // enable_shared_from_this and must already be owned by a shared_ptr when run starts.
        std::shared_ptr<HostPeerSession> self = shared_from_this();
        auto authenticating = setup.onAuthenticated(self, std::move(authentication));
        try {
            co_await std::move(authenticating);
            authenticated = true;
        } catch (const QUICInteractiveConnectionError& error) {
            refusal = error.code;
        }
    }
    asio::awaitable<void> sendClose(olvista::Termination) override { co_return; }
    HostPeerSessionSetup setup;
    std::string hostIdentifier;
    std::function<void()> beforeAuthentication;
    bool admitted = false;
    bool authenticated = false;
    std::optional<QUICInteractiveConnectionError::Code> refusal;
};

class LockedHostQUICServiceLoopbackTest : public ::testing::Test {
protected:
    // Builds the service with every dependency replaced or recorded: a file-backed identity in a
    // temporary directory, one client's fixed secret, the shared gate, a manual uptime clock, no
    // DNS-SD and a listener on IPv6 loopback. It then drives start until the service reports a
    // direct port.
    void SetUp() override {
        char pattern[] = "/tmp/brivon-quicloop-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        identity = std::make_unique<LockedHostQUICIdentity>(
            std::make_shared<platform::KeychainFileStore>(directory / "quic-identity"));
        provision = std::make_shared<LockedHostProvision>(fixtures::provision(hostKey));
        LockedHostQUICService::Dependencies d(context.get_executor(), provision);
        // The provisioned host key signs whatever bytes the service asks to have signed.
        d.identitySigner = [this](std::span<const std::uint8_t> bytes) { return hostKey.sign(bytes); };
        // credentials returns every paired client's secret at once and counts each call, while
        // credentialResolver below answers for one client and records who was asked for. Together
        // they let a test tell which path the service took.
        d.credentials = [this] {
            ++allSecretsReads;
            olvista::QUICDirectAdmissionHostExchange::Credentials credentials;
            credentials.emplace(quictest::clientIdentifier(), platform::SecureBytes(secret));
            return credentials;
        };
        d.credentialResolver = [this](const std::string& client) -> std::optional<platform::SecureBytes> {
            secretLookups.push_back(client);
            // Only the test client has a secret; any other identifier resolves to nothing.
            if (client != quictest::clientIdentifier())
                return std::nullopt;
            return platform::SecureBytes(secret);
        };
        d.controlGate = gate;
        // Identity loading runs synchronously inside the coroutine, so a failure in loadOrCreate
        // surfaces from this awaitable.
        d.loadIdentity = [this](double now) -> asio::awaitable<HostQUICIdentity::Material> {
            co_return identity->loadOrCreate(now);
        };
        d.wallClock = [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
        d.clock = manual.clock();
        d.dnssd = std::make_shared<NullDnssd>();
        // Pins the listener to ::1 whatever local address the service supplied, so the client can
        // reach it on loopback.
        d.runListener = [](QUICNativeListenerParameters parameters) {
            parameters.localAddress = "::1";
            return runQUICNativeListener(std::move(parameters));
        };
        // When realSessions is false, the service's session layer is replaced by ScriptedSession.
        // The derived fixture sets it to true before calling this SetUp, so the service builds its
        // own sessions.
        if (!realSessions)
            d.makePeerSession = [this](HostPeerSessionSetup setup) {
                auto session = std::make_shared<ScriptedSession>(std::move(setup), provision->hostIdentifier,
                                                                 [this] { beforeAuthentication(); });
                sessions.push_back(session);
                return session;
            };
        // Records each hand-over together with the gate generation it carries, so tests can
        // compare that generation with the gate's.
        d.onAuthenticated = [this](olvista::UUID session, std::shared_ptr<HostPeerSession>,
                                   HostPeerAuthentication,
                                   std::uint64_t generation) -> asio::awaitable<void> {
            handedOver.emplace_back(session, generation);
            co_return;
        };
        // Collects the fully built sessions the service passes on; the real-session tests inspect
        // these.
        d.onAuthenticatedSession = [this](AuthenticatedQUICSession session) -> asio::awaitable<void> {
            authenticatedSessions.push_back(std::move(session));
            co_return;
        };
        d.uptime = [this] { return manual.now(); };
        d.makeAttemptLimiter = [] { return std::make_shared<LockedConnectionAttemptLimiter>(); };
        service = LockedHostQUICService::make(std::move(d));
        service->isRunning = true;
        auto started = launch(context, service->start());
        // start must finish and a port must be known before any test can connect.
        ASSERT_TRUE(runUntil(context, [&] { return started->done && service->directPort().has_value(); }));
    }

    // Cancels any client, then drives stop to completion on the same context before deleting the
    // identity files.
    void TearDown() override {
        if (client)
            client->cancel();
        auto stopped = launch(context, service->stop());
        EXPECT_TRUE(runUntil(context, [&] { return stopped->done; })) << "the service did not stop";
        std::filesystem::remove_all(directory);
    }

    // Connects, is granted a session and opens its interactive stream.
    void arrive() {
        // The client trusts only a certificate whose SHA-256 equals that of the service's current
        // identity material.
        platform::ClientParameters parameters;
        parameters.quic = platform::testing::testOptions();
        parameters.verifyPeer =
            platform::pinCertificateSha256(platform::Sha256::hash(service->material()->certificateDER));
        client = platform::QuicConnection::connect(
            context.get_executor(),
            asio::ip::udp::endpoint(asio::ip::make_address("::1"), *service->directPort()),
            std::move(parameters));
        client->start();
        ASSERT_TRUE(runUntil(
            context, [&] { return client->state().kind == platform::QuicConnection::State::Kind::ready; }));
        // A fixed request identifier. The admission exporter is taken from the client connection
        // under the admission label and this identifier, so it ties the request to this
        // connection.
        const auto request = uuidOf(0x41);
        const auto exporter = clientExporter(*client, Identifiers::admissionExporterLabel, request);
        // A session admission for the test client with the shared secret, aimed at the provisioned
        // host identity in the locked-access role.
        const olvista::QUICDirectAdmissionClientExchange exchange(
            Kind::session, request, quictest::clientIdentifier(), platform::SecureBytes(secret),
            provision->hostIdentifier, provision->hostIdentityKey.publicKey,
            olvista::QUICEndpointRole::lockedAccess, quictest::filled(0x11),
            olvista::QUICSessionPolicy{true, false}, exporter);
        auto answer = launch(
            context, [](std::shared_ptr<platform::QuicConnection> c, Bytes record) -> asio::awaitable<Bytes> {
                // The admission record is sent on a newly opened stream, and everything the host
                // writes back is read.
                auto stream = co_await openAndSend(c, true, std::move(record), false);
                co_return co_await platform::testing::readAll(stream);
            }(client, exchange.request().encoded()));
        ASSERT_TRUE(runUntil(context, [&] { return answer->done; }));
        // The reply is a 48-byte header followed by a body, so a reply of 48 bytes or fewer cannot
        // carry a grant.
        ASSERT_TRUE(answer->value && answer->value->size() > 48);
        const auto header = olvista::QUICDirectAdmissionHeader::decode(std::span(*answer->value).first(48));
        const auto response = exchange.response(header, std::span(*answer->value).subspan(48));
        ASSERT_NE(response.grant(), nullptr);
        // The grant's session identifier and listener generation are kept for the client handshake
        // and the hand-over checks.
        session = response.grant()->sessionIdentifier();
        listenerGeneration = response.grant()->listenerGeneration();
        // The session's own handshake opens its interactive stream with the header.
        if (realSessions)
            return;
        // For scripted sessions the test opens the interactive stream itself, and the wait below
        // expects a scripted session to appear once this stream is open.
        const olvista::QUICStreamHeader streamHeader(olvista::QUICStreamKind::interactive,
                                                     olvista::QUICStreamOpener::client, session, 0,
                                                     olvista::UUID{});
        interactive = launch(context, openAndSend(client, true, streamHeaderBytes(streamHeader), false));
        // Waits until the first scripted session has either authenticated or been refused, so both
        // outcomes return from arrive.
        ASSERT_TRUE(runUntil(context, [&] {
            return !sessions.empty() && (sessions[0]->authenticated || sessions[0]->refusal);
        }));
    }

    // Read by SetUp to choose between scripted and real sessions, so it must be set before the
    // base SetUp runs.
    bool realSessions = false;
    asio::io_context context;
    fakes::ManualClock manual;
    std::filesystem::path directory;
    std::unique_ptr<LockedHostQUICIdentity> identity;
    platform::P256SigningKey hostKey = fixtures::hostKey();
    std::shared_ptr<LockedHostProvision> provision;
    Bytes secret = quictest::filled(0x44);
    // How often the service read every paired client's secret, and whose secret it asked for alone.
    int allSecretsReads = 0;
    std::vector<std::string> secretLookups;
    // Shared with the service, so a test can invalidate it from outside and the service sees the
    // new generation.
    std::shared_ptr<HostSessionControlGate> gate = std::make_shared<HostSessionControlGate>();
    std::shared_ptr<LockedHostQUICService> service;
    // A test replaces this before arrive to act between admission and authentication.
    std::function<void()> beforeAuthentication = [] {};
    std::vector<std::shared_ptr<ScriptedSession>> sessions;
    std::vector<std::pair<olvista::UUID, std::uint64_t>> handedOver;
    std::shared_ptr<platform::QuicConnection> client;
    std::shared_ptr<Launched<std::shared_ptr<platform::QuicStream>>> interactive;
    olvista::UUID session;
    std::uint64_t listenerGeneration = 0;
    std::vector<AuthenticatedQUICSession> authenticatedSessions;
};

// The same service with the session connection it builds itself, and a client that runs the
// session handshake on its interactive stream.
class LockedHostQUICServiceSessionLoopbackTest : public LockedHostQUICServiceLoopbackTest {
protected:
    void SetUp() override {
        realSessions = true;
        LockedHostQUICServiceLoopbackTest::SetUp();
    }

    // Drives the client side of the session handshake on a new stream. It sends the handshake's
    // opening bytes, then feeds each chunk the host sends into the handshake and sends back
    // whatever it answers, until the handshake is verified.
    static asio::awaitable<void> runHandshake(olvista::QUICFramedHandshake* handshake,
                                              std::shared_ptr<platform::QuicConnection> connection) {
        auto stream = co_await connection->openStream(true);
        quictest::Pipe first;
        first.write(handshake->start());
        co_await stream->send(first.bytes, false);
        while (!handshake->isVerified()) {
            auto chunk = co_await stream->receive(1, 65'536);
            auto answers = handshake->receiveForInteractiveSession(chunk.bytes);
            for (auto& answer : answers)
                co_await stream->send(std::move(answer), false);
            // If the host finishes the stream before verification, the handshake can never
            // complete, so the coroutine throws and the test sees the error.
            if (chunk.isComplete)
                throw std::runtime_error("the host ended the interactive stream");
        }
    }

    // The client's side of the session handshake, trusting the binding the grant named.
    olvista::QUICFramedHandshake clientHandshake(const std::vector<std::string>& features,
                                                 const Bytes& pairingSecret) {
        using VideoCodec = olvista::control_message::VideoCodec;
        // The hello names the granted session and the provisioned host, and carries the features
        // the test chose.
        quictest::ClientHelloFields fields;
        fields.session = session;
        fields.host = provision->hostIdentifier;
        fields.features = features;
        const auto& material = *service->material();
        // The binding ties the host's identity key to the transport key hash and generation from
        // the service's material and to the listener generation from the grant. The client accepts
        // only a host that proves all of these.
        olvista::QUICTransportBinding binding(
            provision->hostIdentifier, provision->hostIdentityKey.publicKey,
            std::vector<std::uint8_t>(material.publicKeySHA256.begin(), material.publicKeySHA256.end()),
            material.transportKeyGeneration, listenerGeneration, olvista::QUICEndpointRole::lockedAccess);
        const auto exporter = clientExporter(*client, Identifiers::sessionExporterLabel, session);
        // The pairing secret comes from the caller, so a test can supply a wrong one. The client
        // offers H.264 and HEVC video and only 16-bit linear PCM audio.
        olvista::QUICClientHandshake handshake(
            fields.make(), binding, platform::SecureBytes(pairingSecret), platform::SecureBytes(exporter),
            quictest::framedClientGeneration, {VideoCodec::h264, VideoCodec::hevc},
            {olvista::SystemAudioCodec::linearPCMInt16}, features);
        return olvista::QUICFramedHandshake(std::move(handshake), session, quictest::framedClientGeneration);
    }
};

TEST_F(LockedHostQUICServiceLoopbackTest, anAuthenticatedSessionIsHandedToTheNetworkService) {
    arrive();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0]->admitted);
    EXPECT_TRUE(sessions[0]->authenticated);
    ASSERT_EQ(handedOver.size(), 1u);
    EXPECT_EQ(handedOver[0].first, session);
    // The hand-over carries whatever generation the gate held when the session authenticated.
    EXPECT_EQ(handedOver[0].second, gate->currentGeneration());
}

TEST_F(LockedHostQUICServiceLoopbackTest, aGateGenerationThatMovedRefusesTheHandOver) {
    // Invalidating between admission and authentication moves the generation the admission relied
    // on. Authentication is then refused, and nothing reaches onAuthenticated.
    beforeAuthentication = [this] { gate->invalidateAll(); };
    arrive();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0]->admitted);
    EXPECT_FALSE(sessions[0]->authenticated);
    EXPECT_TRUE(handedOver.empty());
}

TEST_F(LockedHostQUICServiceSessionLoopbackTest,
       aClientAuthenticatesAndTheSessionIsHandedToTheNetworkService) {
    arrive();
    const auto features = olvista::testing::closedSelection(
        {"quic-direct-admission", "quic-priority-control", "quic-video-datagrams"});
    auto handshake = clientHandshake(features, secret);
    auto running = launch(context, runHandshake(&handshake, client));
    // Both conditions are awaited together but checked separately, so a failed handshake reports
    // its own exception before the hand-over check.
    const bool handedOverInTime =
        runUntil(context, [&] { return running->done && !authenticatedSessions.empty(); });
    ASSERT_TRUE(running->done);
    ASSERT_FALSE(running->error) << quictest::thrown([&] { std::rethrow_exception(running->error); });
    ASSERT_TRUE(handedOverInTime);

    ASSERT_EQ(handedOver.size(), 1u);
    EXPECT_EQ(handedOver[0].first, session);
    // The admission tries every paired client's secret, once; the session's setup asks for its own
    // client's secret alone, so no other client's secret is copied for it.
    EXPECT_EQ(allSecretsReads, 1);
    EXPECT_FALSE(secretLookups.empty());
    EXPECT_EQ(secretLookups, std::vector<std::string>(secretLookups.size(), quictest::clientIdentifier()));
    ASSERT_EQ(authenticatedSessions.size(), 1u);
    const auto& handed = authenticatedSessions[0];
    EXPECT_EQ(handed.sessionIdentifier, session);
    EXPECT_EQ(handed.generation, gate->currentGeneration());
    EXPECT_EQ(handed.localRole, olvista::QUICStreamOpener::host);
    ASSERT_NE(handed.connection, nullptr);
    ASSERT_TRUE(handed.connection->capabilities());
    EXPECT_EQ(handed.connection->capabilities()->clientIdentifier(), quictest::clientIdentifier());
    EXPECT_EQ(handed.capabilities.hostIdentifier(), provision->hostIdentifier);
    EXPECT_FALSE(handed.capabilities.selectedAudioCodec());
    EXPECT_NE(handed.mediaConnection, nullptr);
    EXPECT_NE(handed.transferConnection, nullptr);
    // The handed session carries control, media and transfer connections, all under the generation
    // the gate held at hand-over.
    EXPECT_TRUE(handed.authorityIsCurrent());
    // A reservation that moves on takes the session's authority with it.
    gate->invalidateAll();
    EXPECT_FALSE(handed.authorityIsCurrent());
}

// A client that offers what the locked host supports gets exactly that: the compact control
// coding and the focused-input context, beside direct admission and video datagrams; nothing else
// it offers (priority lanes here) is selected.
TEST_F(LockedHostQUICServiceSessionLoopbackTest, aClientOfferingTheLockedHostsFeaturesIsGrantedThem) {
    arrive();
    const auto features = olvista::testing::closedSelection(
        {"compact-control-encoding", "focused-input-context", "quic-direct-admission",
         "quic-priority-control", "quic-video-datagrams"});
    auto handshake = clientHandshake(features, secret);
    auto running = launch(context, runHandshake(&handshake, client));
    ASSERT_TRUE(runUntil(context, [&] { return running->done && !authenticatedSessions.empty(); }));
    ASSERT_FALSE(running->error) << quictest::thrown([&] { std::rethrow_exception(running->error); });
    // The comparison is order-sensitive, so the selected features must come back in exactly this
    // order.
    EXPECT_EQ(authenticatedSessions[0].capabilities.selectedFeatures(),
              (std::vector<std::string>{"compact-control-encoding", "focused-input-context",
                                        "quic-direct-admission", "quic-video-datagrams"}));
}

// Every authenticated session comes with its feature transfer adapter over its transfer
// connection, acting under the session's authority; at the login window it refuses every transfer
// and closes the transfer connection when it closes. The session's path is the connection's.
TEST_F(LockedHostQUICServiceSessionLoopbackTest,
       theSessionsTransferAdapterRefusesTransfersAndClosesItsConnection) {
    using Kind = olvista::ControlMessage::Kind;
    arrive();
    auto handshake = clientHandshake(olvista::testing::closedSelection({"quic-direct-admission"}), secret);
    auto running = launch(context, runHandshake(&handshake, client));
    ASSERT_TRUE(runUntil(context, [&] { return running->done && !authenticatedSessions.empty(); }));
    const auto& handed = authenticatedSessions[0];
    ASSERT_NE(handed.transferAdapter, nullptr);
    ASSERT_NE(handed.transferConnection, nullptr);
    EXPECT_EQ(handed.transferAdapter->localRole(), olvista::QUICStreamOpener::host);
    EXPECT_EQ(handed.transferAdapter->generation(), handed.generation);
    ASSERT_TRUE(handed.currentPath);
    // currentPath reports the connection's network path, which is satisfied over loopback.
    const auto path = handed.currentPath();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->status, platform::NetPath::Status::satisfied);

    // A send callback that does nothing, because the test looks only at whether send throws and
    // with which error.
    const auto sendCallback = [](std::vector<olvista::ControlMessage>, bool) -> asio::awaitable<void> {
        co_return;
    };
    // Runs one send under the session's generation until it finishes and returns its exception,
    // which is null when the send succeeded.
    const auto sending = [&](olvista::ControlMessage message) {
        auto sent = launch(
            context, handed.transferAdapter->send(std::move(message), handed.generation, sendCallback, true));
        EXPECT_TRUE(runUntil(context, [&] { return sent->done; }));
        return sent->error;
    };
    // The host may not ask for the client's clipboard; what it may ask for finds no transfer
    // handler at the login window.
    EXPECT_EQ(
        codeOf<QUICApplicationTransportError>(sending(olvista::ControlMessage::make<Kind::clipboardRequest>(
            {"clipboard-1", olvista::ControlMessage::ClipboardRequest::Direction::toClient}))),
        QUICApplicationTransportError::Code::invalidDirection);
    EXPECT_EQ(
        codeOf<QUICTransferConnectionError>(sending(olvista::ControlMessage::make<Kind::sharedClipboardFetch>(
            olvista::testing::samples::sharedClipboardFetch()))),
        QUICTransferConnectionError::Code::handlersNotInstalled);

    // Its authority is the session's: once the control reservation moves on, nothing is sent.
    gate->invalidateAll();
    // The same fetch that failed for lack of handlers now fails with staleGeneration instead, so
    // the authority check runs before any handler lookup.
    EXPECT_EQ(codeOf<QUICApplicationTransportError>(
                  sending(olvista::ControlMessage::make<Kind::sharedClipboardFetch>(
                      olvista::testing::samples::sharedClipboardFetch()))),
              QUICApplicationTransportError::Code::staleGeneration);

    // Closing the adapter also closes the transfer connection beneath it.
    auto closing = launch(context, handed.transferAdapter->close());
    ASSERT_TRUE(runUntil(context, [&] { return closing->done; }));
    EXPECT_TRUE(handed.transferAdapter->isClosed());
    EXPECT_TRUE(handed.transferConnection->isClosed());
}

TEST_F(LockedHostQUICServiceSessionLoopbackTest, aClientWithAnotherSecretIsNeverHandedOver) {
    arrive();
    const auto features = olvista::testing::closedSelection(
        {"quic-direct-admission", "quic-priority-control", "quic-video-datagrams"});
    // A 0x45-filled secret differs from the fixture's 0x44-filled one, so the client's proof
    // cannot match what the resolver returns.
    auto handshake = clientHandshake(features, quictest::filled(0x45));
    auto running = launch(context, runHandshake(&handshake, client));
    ASSERT_TRUE(runUntil(context, [&] { return running->done; }));
    // The handshake ends with an error on the client side, and neither the hand-over hook nor the
    // authenticated-session hook ever runs.
    EXPECT_TRUE(running->error);
    EXPECT_TRUE(authenticatedSessions.empty());
    EXPECT_TRUE(handedOver.empty());
}

}  // namespace
}  // namespace kestrand
