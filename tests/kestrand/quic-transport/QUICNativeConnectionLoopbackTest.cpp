/*
 * Tests a served QUIC connection end to end over loopback: a client connects to LoopbackHost,
 * sends its admission record, opens the interactive stream for the granted session, then opens
 * more streams while that session runs. LoopbackFixture owns the io_context, the host and each
 * client it connects. Every wait polls that one context with runUntil, so the steps happen in the
 * order the test checks them. TearDown cancels the clients and waits until each connection the
 * host took has been reported ended, and only then destroys the host.
 */
#include <gtest/gtest.h>

#include "tests/kestrand/quic-transport/LoopbackHost.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using namespace std::chrono_literals;
using platform::testing::runUntil;
using Code = QUICNativeTransportError::Code;
using Kind = platform::QuicConnection::State::Kind;
namespace Identifiers = olvista::ProtocolIdentifiers::QUIC;

struct LoopbackFixture : ::testing::Test {
    asio::io_context context;
    // Held in an optional so SetUp can build it on the fixture's context and TearDown can destroy
    // it once its connections have ended.
    std::optional<LoopbackHost> host;
    // Each connected client is kept here so TearDown can cancel it, even when a test fails
    // partway.
    std::vector<std::shared_ptr<platform::QuicConnection>> clients;

    void SetUp() override {
        host.emplace(context);
        host->listen();
        // A fatal failure in SetUp keeps the test body from running, so no test sees a host
        // without a port.
        ASSERT_TRUE(host->port);
    }
    void TearDown() override {
        for (auto& client : clients) {
            client->cancel();
        }
        // The host's ended count catches up with its connection count only after every accepted
        // connection has finished; EXPECT rather than ASSERT lets host.reset still run after a
        // timeout.
        EXPECT_TRUE(runUntil(context, [&] { return host->ended.size() == host->connections.size(); }));
        host.reset();
    }

    std::shared_ptr<platform::QuicConnection> connectReady() {
        auto client = host->connect();
        // The client is registered before the wait, so TearDown cancels it even if it never
        // becomes ready.
        clients.push_back(client);
        EXPECT_TRUE(runUntil(context, [&] { return client->state().kind == Kind::ready; }));
        return client;
    }

    // The admission exchange on the client's first stream: returns the host's reply.
    std::vector<std::uint8_t> admit(const std::shared_ptr<platform::QuicConnection>& client,
                                    const olvista::UUID& requestIdentifier) {
        // The immediately called coroutine takes its arguments by value, so its frame keeps the
        // client and record alive after the lambda expression ends; the body is the four bytes 1,
        // 2, 3, 4 that the first test checks.
        auto exchange =
            launch(context,
                   [](std::shared_ptr<platform::QuicConnection> client,
                      std::vector<std::uint8_t> record) -> asio::awaitable<std::vector<std::uint8_t>> {
                       // The request leaves the client's side open: an end of stream with the request's last
                       // bytes is a protocol violation.
                       auto stream = co_await openAndSend(client, true, std::move(record), false);
                       co_return co_await platform::testing::readAll(stream);
                   }(client, admissionRecord(requestIdentifier, {1, 2, 3, 4})));
        EXPECT_TRUE(runUntil(context, [&] { return exchange->done; }));
        EXPECT_FALSE(exchange->error);
        // A failed or unfinished exchange yields an empty vector, so a caller comparing against
        // replyBytes fails instead of reading an absent value.
        return exchange->value.value_or(std::vector<std::uint8_t>{});
    }

    // Returns the launched open without waiting, so the caller decides whether to wait for the
    // open, the host handler, or both.
    std::shared_ptr<Launched<std::shared_ptr<platform::QuicStream>>> openInteractive(
        const std::shared_ptr<platform::QuicConnection>& client, const olvista::UUID& session,
        std::vector<std::uint8_t> payload) {
        // Interactive headers use channel 0 and an empty operation UUID; the session comes from
        // the caller so a wrong or ungranted session can be tried.
        const olvista::QUICStreamHeader header(olvista::QUICStreamKind::interactive,
                                               olvista::QUICStreamOpener::client, session, 0,
                                               olvista::UUID{});
        auto bytes = streamHeaderBytes(header);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return launch(context, openAndSend(client, true, std::move(bytes), false));
    }
};

TEST_F(LoopbackFixture, AdmissionInteractiveEchoAndLaterStreamsWhileTheSessionRuns) {
    auto client = connectReady();
    // The admission stream: read, answered by the stand-in and closed. The listener serves the
    // connection once its request is in.
    const auto request = uuidOf(0x21);
    // The client reads until the host closes the admission stream, so an equal reply also shows
    // the stream was ended.
    EXPECT_EQ(admit(client, request), host->replyBytes);
    ASSERT_EQ(host->connections.size(), 1u);
    auto connection = host->connections[0];
    EXPECT_EQ(connection->remoteHost(), std::optional<std::string>("::1"));
    ASSERT_TRUE(host->admission);
    EXPECT_EQ(host->admission->header.requestIdentifier(), request);
    EXPECT_EQ(host->admission->body, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    // Both ends must derive the same exporter from the admission label and this request
    // identifier.
    EXPECT_EQ(*host->admissionExporter,
              clientExporter(*client, Identifiers::admissionExporterLabel, request));

    // The interactive stream fixes the session and its exporter; its byte transport echoes, header
    // bytes first.
    const std::vector<std::uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
    auto interactive = openInteractive(client, host->grantedSession, hello);
    // Both conditions are needed: the open can finish on the client before the host has started
    // its interactive handler.
    ASSERT_TRUE(runUntil(context, [&] { return interactive->done && host->interactiveRunning; }));
    ASSERT_FALSE(interactive->error);
    auto stream = *interactive->value;
    // The header comes back before the payload: with five hello bytes the read waits for 48 + 5 =
    // 53, and only bytes from offset 48 on are compared with hello.
    auto echoed = launch(context, readCount(stream, 48 + hello.size()));
    ASSERT_TRUE(runUntil(context, [&] { return echoed->done; }));
    ASSERT_TRUE(echoed->value);
    EXPECT_EQ(std::vector<std::uint8_t>(echoed->value->begin() + 48, echoed->value->end()), hello);
    EXPECT_EQ(connection->sessionIdentifier(), host->grantedSession);
    ASSERT_TRUE(connection->exporterBytes());
    // The session exporter uses the session label and the granted session, unlike the admission
    // exporter above.
    const auto session = clientExporter(*client, Identifiers::sessionExporterLabel, host->grantedSession);
    EXPECT_TRUE(std::equal(session.begin(), session.end(), connection->exporterBytes()->view().begin(),
                           connection->exporterBytes()->view().end()));

    // Later client streams are routed by their header while the interactive handler still runs.
    for (std::uint8_t channel = 1; channel <= 3; ++channel) {
        // Channel n carries operation uuidOf(n) and two payload bytes equal to n, sent with end of
        // stream, so each routed transfer can be matched to its channel below.
        const olvista::QUICStreamHeader header(olvista::QUICStreamKind::transfer,
                                               olvista::QUICStreamOpener::client, host->grantedSession,
                                               channel, uuidOf(channel));
        auto bytes = streamHeaderBytes(header);
        bytes.insert(bytes.end(), {channel, channel});
        launch(context, openAndSend(client, false, std::move(bytes), true));
    }
    ASSERT_TRUE(runUntil(context, [&] { return host->transfers.size() == 3; }));
    EXPECT_TRUE(host->interactiveRunning);
    for (const auto& [header, payload] : host->transfers) {
        EXPECT_EQ(header.kind(), olvista::QUICStreamKind::transfer);
        EXPECT_EQ(payload,
                  (std::vector<std::uint8_t>(2, static_cast<std::uint8_t>(header.channelIdentifier()))));
    }
    // Every routed stream was released: only the interactive stream is left registered.
    ASSERT_TRUE(runUntil(context, [&] { return connection->state()->streamCount() == 1; }));

    // A second interactive stream is refused (reset) and the session goes on.
    auto second = openInteractive(client, host->grantedSession, {});
    ASSERT_TRUE(runUntil(context, [&] { return second->done; }));
    // Reading the refused stream fails because the host reset it; the connection keeps no terminal
    // error.
    auto refused = launch(context, platform::testing::readAll(*second->value));
    ASSERT_TRUE(runUntil(context, [&] { return refused->done; }));
    EXPECT_TRUE(refused->error);
    EXPECT_TRUE(host->interactiveRunning);
    EXPECT_FALSE(connection->state()->terminalError());

    // Ending the interactive stream ends the session and with it the connection.
    launch(context, stream->send({}, true));
    ASSERT_TRUE(runUntil(context, [&] { return host->ended.size() == 1; }));
    EXPECT_TRUE(host->interactiveEnded);
    EXPECT_FALSE(connection->hasConnection());
    EXPECT_EQ(connection->state()->terminalError(), Code::cancelled);
    ASSERT_TRUE(runUntil(context, [&] { return client->isTerminal(); }));
}

// (A connection that never sends its admission request is never served: the listener's handshake
// pool ends it, see QUICNativeListenerSlotTest.)
TEST_F(LoopbackFixture, ALateInteractiveStreamEndsTheConnectionWithDeadlineExceeded) {
    // The admission succeeds, but no interactive stream follows.
    auto client = connectReady();
    admit(client, uuidOf(0x31));
    ASSERT_EQ(host->connections.size(), 1u);
    auto connection = host->connections.back();
    // After five seconds the connection still stands; one more second, six in all, passes the
    // interactive deadline and ends it with deadlineExceeded.
    host->advance(5s);
    EXPECT_FALSE(connection->state()->terminalError());
    host->advance(1s);
    ASSERT_TRUE(runUntil(context, [&] { return host->ended.size() == 1; }));
    EXPECT_EQ(connection->state()->terminalError(), Code::deadlineExceeded);
    ASSERT_TRUE(runUntil(context, [&] { return client->isTerminal(); }));
}

TEST_F(LoopbackFixture, AnIdentityAnswerLeavesNoRoomForAnotherStream) {
    // The reply grants no session, so any stream after the admission breaks the protocol.
    host->grantsSession = false;
    auto client = connectReady();
    EXPECT_EQ(admit(client, uuidOf(0x41)), host->replyBytes);
    ASSERT_EQ(host->connections.size(), 1u);
    // Opening this interactive stream ends the host connection with invalidProtocol.
    auto late = openInteractive(client, host->grantedSession, {1});
    ASSERT_TRUE(runUntil(context, [&] { return host->ended.size() == 1; }));
    EXPECT_EQ(host->connections[0]->state()->terminalError(), Code::invalidProtocol);
}

}  // namespace
}  // namespace kestrand
