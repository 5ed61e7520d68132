/*
 * Drives QUIC handshakes over loopback through LoopbackPair and checks what each end reports
 * afterwards: negotiated ALPN and TLS version, exported keying material, the server's view of the
 * peer endpoint and its path. Failure cases cover a wrong certificate pin or ALPN, a client with
 * no certificate check, a handler that leaves its connection unstarted, and the listener's
 * connection limit. The last two tests write raw UDP datagrams to the listener's port to check
 * token handling and version negotiation. Each test turns the shared io_context with runUntil
 * until a condition holds, so state is only asserted after that loop has returned true.
 */
#include <gtest/gtest.h>

#include "tests/platform/quic/QuicTestSupport.hpp"

namespace platform {
namespace {

using namespace platform::testing;
using Kind = QuicConnection::State::Kind;

TEST(QuicHandshakeTest, PinnedCertificateAndAlpnGiveAReadyTls13ConnectionOnBothEnds) {
    // Both address families are tried against the same kind of listener; host is held as a
    // std::string so it serves both SCOPED_TRACE and the comparison with the endpoint's to_string
    // below.
    for (const std::string host : {"::1", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        LoopbackPair pair;
        auto parameters = pair.listenerParameters();
        parameters.localAddress.reset();  // dual stack, so both families reach it
        pair.listen(std::move(parameters));
        pair.client = pair.connect(testOptions(), nullptr, host);
        // The server connection exists only once the listener has handed it over, so pair.server
        // is null-checked before its state is read.
        ASSERT_TRUE(runUntil(pair.context, [&] {
            return pair.client->state().kind == Kind::ready && pair.server &&
                   pair.server->state().kind == Kind::ready;
        }));
        // Both ends must agree on the test ALPN and on 0x0304, the TLS 1.3 version code, and
        // neither may report early data accepted on this first handshake.
        for (const auto& end : {pair.client, pair.server}) {
            EXPECT_EQ(end->negotiatedAlpn(), "brivon");
            EXPECT_EQ(end->negotiatedTlsVersion(), 0x0304);
            EXPECT_FALSE(end->earlyDataAccepted());
        }
        const auto serverSeen = pair.server->remoteEndpoint();
        ASSERT_TRUE(serverSeen);
        // The exact string match shows the dual-stack listener sees an IPv4 client as plain IPv4;
        // a mapped form would print as an IPv6 address and fail here.
        EXPECT_EQ(serverSeen->address().to_string(), host);
        const auto path = pair.server->currentPath();
        ASSERT_TRUE(path);
        EXPECT_EQ(path->status, NetPath::Status::satisfied);
        // A loopback connection's path lists exactly one interface, and it is of loopback type.
        ASSERT_EQ(path->availableInterfaces.size(), 1u);
        EXPECT_EQ(path->availableInterfaces[0].type, InterfaceType::loopback);
    }
}

TEST(QuicHandshakeTest, ExporterIsEqualOnBothEndsAndDiffersForAnotherLabelOrContext) {
    LoopbackPair pair;
    pair.establish();
    // The two contexts have the same length and differ in every byte, so only the context's
    // content changes between the two exports.
    const std::vector<std::uint8_t> context(16, 0x5a);
    const std::vector<std::uint8_t> otherContext(16, 0x5b);
    const std::string label = "EXPORTER-Brivon-QUIC-Session-1";
    auto clientSecret = pair.client->exportKeyingMaterial(label, context, 32);
    auto serverSecret = pair.server->exportKeyingMaterial(label, context, 32);
    ASSERT_TRUE(clientSecret && serverSecret);
    EXPECT_EQ(clientSecret->size(), 32u);
    // The same label, context and length on both ends must yield the same 32 bytes.
    EXPECT_TRUE(*clientSecret == *serverSecret);
    auto otherLabel = pair.server->exportKeyingMaterial("EXPORTER-Brivon-QUIC-Admission-1", context, 32);
    auto otherBytes = pair.server->exportKeyingMaterial(label, otherContext, 32);
    // Changing only the label, or only the context, must change the output.
    EXPECT_FALSE(*otherLabel == *serverSecret);
    EXPECT_FALSE(*otherBytes == *serverSecret);
}

TEST(QuicHandshakeTest, ExporterGivesNothingBeforeTheHandshake) {
    LoopbackPair pair;
    pair.listen(pair.listenerParameters());
    ClientParameters parameters;
    parameters.quic = testOptions();
    // A pin is set only so connect accepts the parameters; without verifyPeer it throws, as
    // ClientWithoutACertificateCheckIsRefused shows.
    parameters.verifyPeer = pinCertificateSha256(pair.certificate.sha256);
    // The client is made but never started and the context never runs, so no handshake takes place
    // and the exporter must return an empty optional.
    auto client = QuicConnection::connect(
        pair.context.get_executor(),
        asio::ip::udp::endpoint(asio::ip::make_address("::1"), *pair.listener->port()), parameters);
    EXPECT_FALSE(client->exportKeyingMaterial("EXPORTER-x", {}, 32));
}

TEST(QuicHandshakeTest, WrongPinOrWrongAlpnFailsTheHandshakeOnBothEnds) {
    struct Case {
        const char* name;
        bool wrongPin;
        std::vector<std::string> clientAlpn;
    };
    // Each case breaks one side of the handshake: a pin with its first byte altered, or a client
    // offering only an ALPN the server does not use.
    for (const auto& c : {Case{"wrong pin", true, {"brivon"}}, Case{"wrong alpn", false, {"h3"}}}) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair;
        pair.listen(pair.listenerParameters());
        auto options = testOptions();
        options.alpn = c.clientAlpn;
        auto pin = pair.certificate.sha256;
        if (c.wrongPin) {
            // XOR with 0xff changes every bit of the byte, so the pin is sure to differ from the
            // certificate's hash.
            pin[0] ^= 0xff;
        }
        pair.client = pair.connect(options, pinCertificateSha256(pin));
        // spawn runs ready() as a task whose outcome is read through done and netError.
        auto ready = spawn(pair.context, pair.client->ready());
        ASSERT_TRUE(
            runUntil(pair.context, [&] { return ready->done && pair.server && pair.server->isTerminal(); }));
        EXPECT_EQ(pair.client->state().kind, Kind::failed);
        ASSERT_TRUE(ready->netError);
        EXPECT_EQ(ready->netError->domain, NetError::Domain::tls);
        // 42 bad_certificate from our own check, 120 no_application_protocol from the server.
        EXPECT_EQ(ready->netError->code, c.wrongPin ? 42 : 120);
        EXPECT_EQ(pair.server->state().kind, Kind::failed);
        EXPECT_EQ(pair.server->state().error->domain, NetError::Domain::tls);
    }
}

TEST(QuicHandshakeTest, ClientWithoutACertificateCheckIsRefused) {
    ClientParameters parameters;
    parameters.quic = testOptions();
    asio::io_context context;
    // No verifyPeer was set, so connect throws NetError before any I/O; the port and the context,
    // which never runs, play no part.
    EXPECT_THROW(
        QuicConnection::connect(context.get_executor(),
                                asio::ip::udp::endpoint(asio::ip::make_address("::1"), 9), parameters),
        NetError);
}

TEST(QuicHandshakeTest, ConnectionLeftUnstartedByTheHandlerIsRefused) {
    LoopbackPair pair;
    // Per the test's name, the accepting handler leaves the connection it receives unstarted when
    // this flag is false.
    pair.startAccepted = false;
    pair.listen(pair.listenerParameters());
    pair.client = pair.connect();
    auto ready = spawn(pair.context, pair.client->ready());
    ASSERT_TRUE(runUntil(pair.context, [&] { return ready->done; }));
    ASSERT_TRUE(ready->netError);
    EXPECT_TRUE(ready->netError->isPosix(ECONNREFUSED)) << ready->netError->what();
    ASSERT_EQ(pair.accepted.size(), 1u);
    // The unstarted connection ends cancelled and the listener no longer counts it.
    EXPECT_EQ(pair.accepted[0]->state().kind, Kind::cancelled);
    EXPECT_EQ(pair.listener->connectionCount(), 0u);
}

TEST(QuicHandshakeTest, CapacityRefusesOneConnectionTooMany) {
    LoopbackPair pair;
    auto parameters = pair.listenerParameters();
    // With room for two, the third concurrent connection is the one refused.
    parameters.maximumConnections = 2;
    pair.listen(std::move(parameters));
    auto first = pair.connect();
    auto second = pair.connect();
    ASSERT_TRUE(runUntil(pair.context, [&] {
        return first->state().kind == Kind::ready && second->state().kind == Kind::ready;
    }));
    auto third = pair.connect();
    auto ready = spawn(pair.context, third->ready());
    ASSERT_TRUE(runUntil(pair.context, [&] { return ready->done; }));
    ASSERT_TRUE(ready->netError);
    EXPECT_TRUE(ready->netError->isPosix(ECONNREFUSED)) << ready->netError->what();
    // The refused attempt leaves the count at the two ready connections.
    EXPECT_EQ(pair.listener->connectionCount(), 2u);

    // A slot freed by a close is available again.
    first->cancel();
    // Connecting only after the count has dropped keeps the fourth attempt from arriving before
    // the freed slot is given back.
    ASSERT_TRUE(runUntil(pair.context, [&] { return pair.listener->connectionCount() == 1; }));
    auto fourth = pair.connect();
    ASSERT_TRUE(runUntil(pair.context, [&] { return fourth->state().kind == Kind::ready; }));
    second->cancel();
    fourth->cancel();
}

TEST(QuicHandshakeTest, ApplicationCloseCodeIsSeenByThePeer) {
    LoopbackPair pair;
    pair.establish();
    // An accept is pending on the server when the close arrives, so that wait must also end with
    // the peer's application code.
    auto accept = spawn(pair.context, pair.server->acceptStream());
    // The closing end reports cancelled while the server, which did not choose to close, fails
    // with ECONNRESET and keeps the code 0x42 and the reason from the peer.
    pair.client->cancel(0x42, "done");
    ASSERT_TRUE(runUntil(pair.context, [&] { return pair.server->isTerminal() && accept->done; }));
    EXPECT_EQ(pair.client->state().kind, Kind::cancelled);
    EXPECT_EQ(pair.server->state().kind, Kind::failed);
    const auto& error = *pair.server->state().error;
    EXPECT_TRUE(error.isPosix(ECONNRESET));
    EXPECT_EQ(error.applicationCode, 0x42);
    ASSERT_TRUE(pair.server->peerClose());
    EXPECT_TRUE(pair.server->peerClose()->isApplication);
    EXPECT_EQ(pair.server->peerClose()->reason, "done");
    ASSERT_TRUE(accept->netError);
    EXPECT_EQ(accept->netError->applicationCode, 0x42);
}

TEST(QuicHandshakeTest, ListenerReportsItsStatesAndPort) {
    LoopbackPair pair;
    std::vector<QuicListener::State::Kind> seen;
    pair.listen(pair.listenerParameters());
    // The callback is attached after listen, so the test waits for at least one report rather than
    // assuming it saw the earliest state.
    pair.listener->onStateUpdate([&](const QuicListener::State& state) { seen.push_back(state.kind); });
    ASSERT_TRUE(runUntil(pair.context, [&] { return !seen.empty(); }));
    EXPECT_EQ(seen.back(), QuicListener::State::Kind::ready);
    // value_or(0) turns a missing port into a failed check.
    EXPECT_NE(pair.listener->port().value_or(0), 0);
    pair.listener->cancel();
    ASSERT_TRUE(runUntil(pair.context, [&] { return pair.listenerTask.isFinished(); }));
    EXPECT_EQ(seen.back(), QuicListener::State::Kind::cancelled);
    // Once cancelled, the listener no longer reports a port.
    EXPECT_FALSE(pair.listener->port());
}

// Starts the connection, then waits for something that never comes until it is cancelled.
asio::awaitable<void> serveUntilCancelled(std::shared_ptr<QuicConnection> connection, bool* waiting,
                                          bool* ended) {
    connection->start();
    // Nothing ever completes this waiter, so cancellation is the only way out of the wait below.
    auto never = Waiter<void>::make();
    *waiting = true;
    // Cancellation arrives from wait() as a std::system_error; catching it lets the coroutine go
    // on to set ended instead of ending with an exception.
    try {
        co_await never->wait();
    } catch (const std::system_error&) {
    }
    *ended = true;
}

TEST(QuicHandshakeTest, TheEndOfTheRunEndsTheHandlersStillRunning) {
    struct Case {
        const char* name;
        bool cancelsTheRunsTask;
    };
    for (const Case& c :
         {Case{"the run's task is cancelled", true}, Case{"the listener is cancelled", false}}) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair;
        // The listener is made and run by hand rather than through pair.listen so that its handler
        // is serveUntilCancelled.
        pair.listener = QuicListener::make(pair.context.get_executor(), pair.listenerParameters());
        bool waiting = false;
        bool ended = false;
        pair.listenerTask = Task<void>::start(
            pair.context, pair.listener->run([&](std::shared_ptr<QuicConnection> connection) {
                return serveUntilCancelled(std::move(connection), &waiting, &ended);
            }));
        pair.client = pair.connect();
        ASSERT_TRUE(
            runUntil(pair.context, [&] { return waiting && pair.client->state().kind == Kind::ready; }));
        // Either cancelling the task that runs the listener or cancelling the listener itself must
        // end the run.
        if (c.cancelsTheRunsTask) {
            pair.listenerTask.cancel();
        } else {
            pair.listener->cancel();
        }
        // The run finishing is waited for first; ended must already be true by then.
        ASSERT_TRUE(runUntil(pair.context, [&] { return pair.listenerTask.isFinished(); }));
        // The run returned only after its handler had.
        EXPECT_TRUE(ended);
    }
}

TEST(QuicHandshakeTest, ListenerWaitsWhileNoInterfaceItMayUseIsUp) {
    LoopbackPair pair;
    auto parameters = pair.listenerParameters();
    // The test expects this interface not to exist, so no admitted interface is up and the
    // listener waits with ENETDOWN instead of failing.
    parameters.restrictions.requiredInterface = NetInterface{"absent0", 0x7ffffff0, InterfaceType::wifi};
    auto listener = QuicListener::make(pair.context.get_executor(), parameters);
    // The waiting state is readable straight after make, without turning the context.
    EXPECT_EQ(listener->state().kind, QuicListener::State::Kind::waiting);
    ASSERT_TRUE(listener->state().error);
    EXPECT_TRUE(listener->state().error->isPosix(ENETDOWN));
    listener->cancel();
}

// A client's first packet in a version the host does not speak, padded to `size` bytes, with the
// given connection IDs.
std::vector<std::uint8_t> unknownVersionInitial(std::size_t size, std::uint8_t dcidSeed,
                                                std::uint8_t scidSeed) {
    // A header byte and four version bytes, then a length byte of 8 before each of the two 8-byte
    // connection IDs; resize fills the rest with zeros up to size.
    std::vector<std::uint8_t> packet{0xC0, 0x1A, 0x2A, 0x3A, 0x4A, 8};
    packet.insert(packet.end(), 8, dcidSeed);
    packet.push_back(8);
    packet.insert(packet.end(), 8, scidSeed);
    packet.resize(size, 0);
    return packet;
}

// A token that is not one of this host's Retry tokens is only bytes from outside: the connection
// starts as any other (the handler starts it after the receive buffer moved on), and the unvalidated
// address is still sent at most three times what it sent.
TEST(QuicHandshakeTest, ClientInitialCarryingATokenIsServedLikeAnyOther) {
    LoopbackPair pair;
    pair.listen(pair.listenerParameters());
    ASSERT_TRUE(runUntil(pair.context, [&] { return pair.listener->port().has_value(); }));
    asio::ip::udp::socket socket(pair.context, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0));
    const asio::ip::udp::endpoint host(asio::ip::make_address("::1"), *pair.listener->port());
    // The 48-byte token is not one the host issued.
    const auto initial =
        clientInitialWithToken(socket.local_endpoint(), host, std::vector<std::uint8_t>(48, 0x5a));
    // A client's first datagram shorter than 1200 bytes is not answered, as
    // UnknownVersionIsAnsweredWithTheVersionsTheHostSpeaks shows, so the crafted Initial must
    // reach that size.
    ASSERT_GE(initial.size(), 1200u);
    socket.send_to(asio::buffer(initial), host);

    std::size_t answered = 0;
    std::vector<std::uint8_t> buffer(65536);
    // Non-blocking, receive returns zero with a would-block error when nothing is queued, which
    // ends the drain loop instead of hanging.
    socket.non_blocking(true);
    auto drain = [&] {
        std::error_code error;
        while (std::size_t n = socket.receive(asio::buffer(buffer), 0, error)) {
            answered += n;
        }
    };
    ASSERT_TRUE(runUntil(pair.context, [&] {
        drain();
        return answered > 0;
    })) << "the host did not answer";
    // A further 50 ms of draining also counts anything the host sends again, so the bound below
    // covers all it sent; this loop's result is ignored since its condition is never true.
    runUntil(
        pair.context,
        [&] {
            drain();
            return false;
        },
        std::chrono::milliseconds(50));
    ASSERT_EQ(pair.accepted.size(), 1u);
    EXPECT_TRUE(pair.accepted[0]->isStarted());
    EXPECT_FALSE(pair.accepted[0]->isTerminal());
    // Only one datagram was sent, so the unvalidated address may get at most three times its size
    // in total.
    EXPECT_LE(answered, 3 * initial.size());
}

TEST(QuicHandshakeTest, UnknownVersionIsAnsweredWithTheVersionsTheHostSpeaks) {
    LoopbackPair pair;
    pair.listen(pair.listenerParameters());
    ASSERT_TRUE(runUntil(pair.context, [&] { return pair.listener->port().has_value(); }));
    asio::ip::udp::socket socket(pair.context, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0));
    const asio::ip::udp::endpoint host(asio::ip::make_address("::1"), *pair.listener->port());

    // Too small to be a client's first datagram: unanswered, so the first answer is the second's.
    socket.send_to(asio::buffer(unknownVersionInitial(1199, 0x11, 0x22)), host);
    // This 1200-byte datagram is the smallest the host answers.
    socket.send_to(asio::buffer(unknownVersionInitial(1200, 0x33, 0x44)), host);
    std::vector<std::uint8_t> answer(1500);
    std::size_t received = 0;
    // A single receive is posted, so only the first answer is read and checked.
    socket.async_receive(asio::buffer(answer),
                         [&](std::error_code error, std::size_t n) { received = error ? 0 : n; });
    ASSERT_TRUE(runUntil(pair.context, [&] { return received > 0; })) << "no version negotiation";
    answer.resize(received);

    // Long header with version 0; the connection IDs swapped; the one version is QUIC v1.
    ASSERT_EQ(answer.size(), 1u + 4 + 1 + 8 + 1 + 8 + 4);
    // The high bit set marks a long header.
    EXPECT_NE(answer[0] & 0x80, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(answer.begin() + 1, answer.begin() + 5),
              std::vector<std::uint8_t>(4, 0));
    // The answer's destination ID is the client's source ID (the 0x44 fill) and its source ID is
    // the client's destination ID (the 0x33 fill).
    EXPECT_EQ(answer[5], 8);
    EXPECT_EQ(std::vector<std::uint8_t>(answer.begin() + 6, answer.begin() + 14),
              std::vector<std::uint8_t>(8, 0x44));
    EXPECT_EQ(answer[14], 8);
    EXPECT_EQ(std::vector<std::uint8_t>(answer.begin() + 15, answer.begin() + 23),
              std::vector<std::uint8_t>(8, 0x33));
    // The four trailing bytes are the single supported version, 1.
    EXPECT_EQ(std::vector<std::uint8_t>(answer.begin() + 23, answer.end()),
              (std::vector<std::uint8_t>{0, 0, 0, 1}));
}

}  // namespace
}  // namespace platform
