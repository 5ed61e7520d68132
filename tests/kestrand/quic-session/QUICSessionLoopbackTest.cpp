// A session connection over real loopback QUIC, against a client built on the protocol library's
// client halves.

#include <gtest/gtest.h>

#include "tests/kestrand/quic-session/SessionLoopback.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using platform::testing::runUntil;
using Kind = platform::QuicConnection::State::Kind;
using Code = QUICInteractiveConnectionError::Code;

// Drives one connection through its whole life in a fixed order: the native listener starts, the
// client is admitted on a direct admission stream, the framed handshake runs on the interactive
// stream, control messages go both ways, a ping and pong cross priority streams, and the client
// ends its stream. Every step waits with runUntil on the one io_context, so a step that never
// finishes fails its assertion instead of hanging the test.
TEST(QUICSessionLoopbackTest, HandshakeControlLanesAndTheClientsEnd) {
    asio::io_context context;
    SessionHost host(context);
    host.listen();
    ASSERT_TRUE(host.port);
    auto connection = host.connect();
    ASSERT_TRUE(runUntil(context, [&] { return connection->state().kind == Kind::ready; }));
    // Admission runs on its own stream before the handshake; the host's grant answers every prefix
    // with the bytes 'o','k' and the session identifier the handshake later expects.
    auto admitted = launch(context, admitClient(connection));
    ASSERT_TRUE(runUntil(context, [&] { return admitted->done; }));
    ASSERT_FALSE(admitted->error);

    Client client;
    auto handshake = launch(context, Client::runHandshake(&client, connection));
    ASSERT_TRUE(runUntil(context, [&] { return handshake->done; }));
    ASSERT_FALSE(handshake->error);
    // Waits until the session reports priority control delivery, not merely until it exists,
    // before any traffic that relies on it.
    ASSERT_TRUE(runUntil(context, [&] { return host.session && host.session->deliversPriorityControl(); }));
    EXPECT_EQ(host.events, (std::vector<std::string>{"admission", "authenticated"}));
    const auto& capabilities = host.session->capabilities();
    ASSERT_TRUE(capabilities);
    // runSession offers an empty audio list, so no audio codec can be selected.
    EXPECT_FALSE(capabilities->selectedAudioCodec().has_value());

    // Control both ways, in order, on the interactive stream.
    launch(context,
           client.interactive->send(client.encode({keepWarmOf(), closeAckOf(1), keepWarmOf()}), false));
    // The three records go out in one send yet reach the host's onControl handler as three
    // separate messages, in order.
    ASSERT_TRUE(runUntil(context, [&] { return host.controls.size() == 3; }));
    EXPECT_EQ(host.controls, (Messages{keepWarmOf(), closeAckOf(1), keepWarmOf()}));

    for (std::uint64_t i = 1; i <= 3; ++i) {
        launch(context, host.session->send(Messages{closeAckOf(i)}));
    }
    // Three separate host sends are read back until three messages are decoded, so the order check
    // shows that the session keeps send order.
    auto reading = launch(context, Client::read(&client, 3));
    ASSERT_TRUE(runUntil(context, [&] { return reading->done; }));
    EXPECT_EQ(client.received, (Messages{closeAckOf(1), closeAckOf(2), closeAckOf(3)}));

    // A ping on the client's priority stream is answered on the host's.
    auto clientLane = client.session->makePriorityChannel(quictest::framedClientGeneration);
    const olvista::QUICStreamHeader clientHeader(olvista::QUICStreamKind::priority,
                                                 olvista::QUICStreamOpener::client,
                                                 quictest::sessionIdentifier(), 1, olvista::UUID{});
    // The client opens the lane itself: its bytes are the stream header from beginSending followed
    // by one encoded ping record.
    auto laneBytes = clientLane.beginSending(clientHeader, quictest::framedClientGeneration);
    auto record = clientLane.encode(pingOf(7), quictest::framedClientGeneration);
    laneBytes.insert(laneBytes.end(), record.begin(), record.end());
    // The reader starts before the send so the host's answering stream is accepted; it reads 48
    // header bytes plus as many bytes as the ping record took.
    auto hostLane = launch(context, readHostLane(connection, 48 + record.size()));
    launch(context, openAndSend(connection, false, std::move(laneBytes), false));
    ASSERT_TRUE(runUntil(context, [&] { return hostLane->done; }));
    ASSERT_FALSE(hostLane->error);
    const auto& written = *hostLane->value;
    ASSERT_GE(written.size(), 48u);
    const auto hostHeader = olvista::QUICReliableStreamCodec::decodeStreamHeader(
        std::span<const std::uint8_t>(written.data(), 48));
    EXPECT_EQ(hostHeader.kind(), olvista::QUICStreamKind::priority);
    // The lane must be told the host's header before receive, so the bytes after the first 48
    // decode as host records.
    clientLane.beginReceiving(hostHeader, quictest::framedClientGeneration);
    EXPECT_EQ(clientLane.receive(std::span<const std::uint8_t>(written.data() + 48, written.size() - 48),
                                 quictest::framedClientGeneration),
              (Messages{pongOf(7)}));

    // The client's end of the interactive stream ends the session with `closed`, once.
    launch(context, client.interactive->send({}, true));
    ASSERT_TRUE(runUntil(context, [&] { return host.runEnded; }));
    EXPECT_EQ(host.runError, "QUIC session error: closed");
    ASSERT_EQ(host.closes.size(), 1u);
    EXPECT_EQ(host.closes[0].code, Code::closed);
    // After the cancel, each native connection the listener accepted must report its end through
    // connectionEnded.
    connection->cancel();
    EXPECT_TRUE(runUntil(context, [&] { return host.ended.size() == host.connections.size(); }));
}

}  // namespace
}  // namespace kestrand
