// The assembled network service over real QUIC on loopback, with a paired client built on the
// library's client halves: admission, the session handshake, a ping and the client's close.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/io_context.hpp>
#include <filesystem>

#include "kestrand/locked-session/LockedHostNetworkServiceAssembly.hpp"
#include "kestrand/locked-session/LockedHostQUICNetworkService.hpp"
#include "kestrand/quic-service/LockedHostQUICIdentity.hpp"
#include "olvista/quic-session/QUICDirectAdmissionClientExchange.hpp"
#include "olvista/quic-session/QUICDirectAdmissionHeader.hpp"
#include "tests/kestrand/quic-transport/LoopbackHost.hpp"
#include "tests/olvista/quic-session/QUICHandshakeTestSupport.hpp"
#include "tests/olvista/quic-session/QUICSessionPipe.hpp"
#include "tests/shared/LockedHostProvisionFixture.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using platform::testing::runUntil;
using Kind = olvista::ControlMessage::Kind;
namespace Identifiers = olvista::ProtocolIdentifiers::QUIC;
using quictest::Bytes;

// The client's interactive stream after the handshake: control records both ways.
struct ClientSession {
    std::shared_ptr<platform::QuicStream> stream;
    std::optional<olvista::QUICInteractiveSession> interactive;
    std::vector<olvista::ControlMessage> received;
    bool ended = false;
};

asio::awaitable<void> runHandshake(olvista::QUICFramedHandshake* handshake,
                                   std::shared_ptr<platform::QuicConnection> connection,
                                   ClientSession* client) {
    client->stream = co_await connection->openStream(true);
    quictest::Pipe first;
    first.write(handshake->start());
    co_await client->stream->send(first.bytes, false);
    while (!handshake->isVerified()) {
        auto chunk = co_await client->stream->receive(1, 65'536);
        for (auto& answer : handshake->receiveForInteractiveSession(chunk.bytes))
            co_await client->stream->send(std::move(answer), false);
        if (chunk.isComplete)
            throw std::runtime_error("the host ended the interactive stream");
    }
    client->interactive.emplace(
        handshake->takeInteractiveSessionAfterAdmission(quictest::framedClientGeneration));
}

// Reads control records until the stream ends; what arrives is kept in order.
asio::awaitable<void> readControl(ClientSession* client) {
    const auto generation = quictest::framedClientGeneration;
    while (auto pending = client->interactive->receivePending(generation)) {
        if (auto* message = std::get_if<olvista::ControlMessage>(&pending->value))
            client->received.push_back(*message);
    }
    for (;;) {
        auto chunk = co_await client->stream->receive(1, 65'536);
        std::int64_t offset = 0;
        while (offset < static_cast<std::int64_t>(chunk.bytes.size())) {
            auto result = client->interactive->receive(chunk.bytes, offset, generation);
            offset += result.consumedByteCount;
            if (result.message)
                if (auto* message = std::get_if<olvista::ControlMessage>(&result.message->value))
                    client->received.push_back(*message);
            if (result.consumedByteCount == 0)
                break;
        }
        if (chunk.isComplete) {
            client->ended = true;
            co_return;
        }
    }
}

asio::awaitable<void> sendControl(ClientSession* client, olvista::ControlMessage message) {
    auto record = client->interactive->encode({std::move(message)}, quictest::framedClientGeneration);
    co_await client->stream->send(std::move(record), false);
}

class LockedHostNetworkServiceSessionLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/brivon-sessionloop-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        ::setenv("STATE_DIRECTORY", directory.c_str(), 1);
        LockedHostNetworkService::Configuration configuration;
        configuration.provision = fixtures::provision(hostKey, 1);
        provision = configuration.provision.copy();
        configuration.identitySigner =
            std::make_shared<LockedHostIdentitySigner>(configuration.provision.hostIdentityKey);
        HostCredentialCache::Secrets secrets;
        secrets.emplace(clientIdentifier, platform::SecureBytes(secret));
        configuration.credentialCache =
            std::make_shared<HostCredentialCache>(configuration.provision.hostIdentifier, secrets);
        configuration.handlers.onFailure = [this](std::string message) {
            failures.push_back(std::move(message));
        };
        configuration.handlers.onAuthenticated = [this](olvista::control_message::VideoCodec,
                                                        std::string client) -> asio::awaitable<void> {
            authenticatedClients.push_back(std::move(client));
            co_return;
        };
        configuration.handlers.onSessionEnded = [this]() -> asio::awaitable<void> {
            ++ended;
            co_return;
        };
        service = LockedHostNetworkServiceAssembly::factory(context.get_executor())(std::move(configuration));
        auto started = launch(context, service->start());
        ASSERT_TRUE(runUntil(context, [&] { return started->done && service->isListening(); }))
            << ::testing::PrintToString(failures);
    }

    void TearDown() override {
        if (client)
            client->cancel();
        auto stopped = launch(context, service->stop(false, std::nullopt));
        runUntil(context, [&] { return stopped->done; });
        service.reset();
        std::filesystem::remove_all(directory);
    }

    std::uint16_t port() const {
        auto quic = std::dynamic_pointer_cast<LockedHostQUICNetworkService>(service);
        return quic && quic->quicService() ? quic->quicService()->directPort().value_or(0) : 0;
    }

    // Connects, is granted a session and returns the client's side of its handshake.
    std::optional<olvista::QUICFramedHandshake> arrive() {
        const auto material = LockedHostQUICIdentity::shared().loadOrCreate(
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
        platform::ClientParameters parameters;
        parameters.quic = platform::testing::testOptions();
        parameters.verifyPeer =
            platform::pinCertificateSha256(platform::Sha256::hash(material.certificateDER));
        client = platform::QuicConnection::connect(
            context.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("::1"), port()),
            std::move(parameters));
        client->start();
        if (!runUntil(context,
                      [&] { return client->state().kind == platform::QuicConnection::State::Kind::ready; }))
            return std::nullopt;
        const auto request = uuidOf(0x41);
        const auto exporter = clientExporter(*client, Identifiers::admissionExporterLabel, request);
        const olvista::QUICDirectAdmissionClientExchange exchange(
            olvista::QUICDirectAdmissionKind::session, request, clientIdentifier,
            platform::SecureBytes(secret), provision.hostIdentifier, provision.hostIdentityKey.publicKey,
            olvista::QUICEndpointRole::lockedAccess, quictest::filled(0x11),
            olvista::QUICSessionPolicy{true, false}, exporter);
        auto answer = launch(
            context, [](std::shared_ptr<platform::QuicConnection> c, Bytes record) -> asio::awaitable<Bytes> {
                auto stream = co_await openAndSend(c, true, std::move(record), false);
                co_return co_await platform::testing::readAll(stream);
            }(client, exchange.request().encoded()));
        if (!runUntil(context, [&] { return answer->done; }) || !answer->value || answer->value->size() <= 48)
            return std::nullopt;
        const auto header = olvista::QUICDirectAdmissionHeader::decode(std::span(*answer->value).first(48));
        const auto response = exchange.response(header, std::span(*answer->value).subspan(48));
        if (!response.grant())
            return std::nullopt;
        session = response.grant()->sessionIdentifier();
        quictest::ClientHelloFields fields;
        fields.session = session;
        fields.client = clientIdentifier;
        fields.host = provision.hostIdentifier;
        // Without priority control every control message stays on the interactive stream.
        const auto features = olvista::testing::closedSelection({"quic-direct-admission"});
        fields.features = features;
        olvista::QUICTransportBinding binding(
            provision.hostIdentifier, provision.hostIdentityKey.publicKey,
            std::vector<std::uint8_t>(material.publicKeySHA256.begin(), material.publicKeySHA256.end()),
            material.transportKeyGeneration, response.grant()->listenerGeneration(),
            olvista::QUICEndpointRole::lockedAccess);
        const auto sessionExporter = clientExporter(*client, Identifiers::sessionExporterLabel, session);
        using VideoCodec = olvista::control_message::VideoCodec;
        olvista::QUICClientHandshake handshake(
            fields.make(), binding, platform::SecureBytes(secret), platform::SecureBytes(sessionExporter),
            quictest::framedClientGeneration, {VideoCodec::h264, VideoCodec::hevc},
            {olvista::SystemAudioCodec::linearPCMInt16}, features);
        return olvista::QUICFramedHandshake(std::move(handshake), session, quictest::framedClientGeneration);
    }

    std::size_t countOf(Kind kind) const {
        return static_cast<std::size_t>(std::count_if(clientSession.received.begin(),
                                                      clientSession.received.end(),
                                                      [kind](const auto& m) { return m.kind() == kind; }));
    }

    asio::io_context context;
    std::filesystem::path directory;
    platform::P256SigningKey hostKey = fixtures::hostKey();
    LockedHostProvision provision;
    const std::string clientIdentifier = fixtures::clientIdentifier(1);
    const Bytes secret = Bytes(32, 0x01);
    std::shared_ptr<LockedHostNetworkService> service;
    std::vector<std::string> failures;
    std::vector<std::string> authenticatedClients;
    int ended = 0;
    std::shared_ptr<platform::QuicConnection> client;
    olvista::UUID session;
    ClientSession clientSession;
};

TEST_F(LockedHostNetworkServiceSessionLoopbackTest, aPairedClientIsAdmittedAnsweredAndClosesCleanly) {
    auto handshake = arrive();
    ASSERT_TRUE(handshake);
    auto running = launch(context, runHandshake(&*handshake, client, &clientSession));
    ASSERT_TRUE(runUntil(context, [&] { return running->done && !authenticatedClients.empty(); }))
        << ::testing::PrintToString(failures);
    ASSERT_FALSE(running->error) << quictest::thrown([&] { std::rethrow_exception(running->error); });
    EXPECT_EQ(authenticatedClients, std::vector<std::string>{clientIdentifier});
    EXPECT_EQ(ended, 0);

    auto reading = launch(context, readControl(&clientSession));
    auto ping = launch(context, sendControl(&clientSession, olvista::ControlMessage::make<Kind::ping>({7})));
    ASSERT_TRUE(runUntil(context, [&] { return countOf(Kind::pong) > 0; }))
        << ::testing::PrintToString(failures);
    const auto pong = std::find_if(clientSession.received.begin(), clientSession.received.end(),
                                   [](const auto& m) { return m.kind() == Kind::pong; });
    EXPECT_EQ(pong->payload<Kind::pong>().identifier, 7u);

    olvista::ControlMessage::Close close{11,
                                         olvista::CloseIntent::endSession,
                                         {olvista::TerminationCode::normal,
                                          olvista::RetryDisposition::doNotRetry, std::nullopt, std::nullopt}};
    auto closing =
        launch(context, sendControl(&clientSession, olvista::ControlMessage::make<Kind::close>(close)));
    ASSERT_TRUE(runUntil(context, [&] { return countOf(Kind::closeAck) > 0 && ended == 1; }))
        << ::testing::PrintToString(failures);
    const auto ack = std::find_if(clientSession.received.begin(), clientSession.received.end(),
                                  [](const auto& m) { return m.kind() == Kind::closeAck; });
    EXPECT_EQ(ack->payload<Kind::closeAck>().identifier, 11u);
    EXPECT_EQ(countOf(Kind::close), 0u);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    // The host is listening again for the next client.
    EXPECT_TRUE(service->isListening());
}

}  // namespace
}  // namespace kestrand
