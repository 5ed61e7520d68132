/*
 * Tests the streams, datagrams and handler slots of a served QUICNativeConnection over loopback.
 * SessionFixture's SetUp runs admission and opens the interactive stream, so each test starts with
 * a granted session, the echo handler running and the host's connection in hand. header() builds
 * host-opened headers for that session, each with a new channel, and run() launches an operation
 * and drives the context up to two seconds until it finishes. TearDown cancels the client and
 * waits for the host connection to end before dropping it. The last two tests build their own
 * context without the fixture.
 */
#include <gtest/gtest.h>

#include "olvista/quic-media/QUICDatagramError.hpp"
#include "tests/kestrand/quic-transport/LoopbackHost.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using namespace std::chrono_literals;
using platform::testing::runUntil;
using Code = QUICNativeTransportError::Code;
using olvista::QUICStreamHeader;
using olvista::QUICStreamKind;
using olvista::QUICStreamOpener;

// A granted session on one connection, with the echoing interactive handler running.
struct SessionFixture : ::testing::Test {
    asio::io_context context;
    std::optional<LoopbackHost> host;
    std::shared_ptr<platform::QuicConnection> client;
    std::shared_ptr<QUICNativeConnection> connection;
    // Starts at 1 because channel 0 belongs to the interactive stream; header() and the
    // peer-stream test take the next value, so no two streams share a channel.
    std::uint64_t nextChannel = 1;

    void SetUp() override {
        host.emplace(context);
        host->listen();
        client = host->connect();
        auto session =
            launch(context,
                   [](std::shared_ptr<platform::QuicConnection> client,
                      olvista::UUID granted) -> asio::awaitable<void> {
                       co_await client->ready();
                       const std::vector<std::uint8_t> body{9};
                       auto record = admissionRecord(uuidOf(3), body);
                       auto admission = co_await openAndSend(client, true, std::move(record), false);
                       co_await platform::testing::readAll(admission);
                       const QUICStreamHeader header(QUICStreamKind::interactive, QUICStreamOpener::client,
                                                     granted, 0, olvista::UUID{});
                       auto headerBytes = streamHeaderBytes(header);
                       co_await openAndSend(client, true, std::move(headerBytes), false);
                   }(client, host->grantedSession));
        ASSERT_TRUE(runUntil(context, [&] { return session->done && host->interactiveRunning; }));
        connection = host->connections.at(0);
    }
    void TearDown() override {
        client->cancel();
        // The host's connection ends in order, its streams released, before the context goes.
        EXPECT_TRUE(runUntil(context, [&] { return host->ended.size() == host->connections.size(); }));
        connection.reset();
        host.reset();
    }

    QUICStreamHeader header(QUICStreamKind kind, olvista::UUID operation = {}) {
        return QUICStreamHeader(kind, QUICStreamOpener::host, host->grantedSession, nextChannel++, operation);
    }
    template <class T>
    std::shared_ptr<Launched<T>> run(asio::awaitable<T> operation) {
        auto launched = launch(context, std::move(operation));
        // The result of runUntil is ignored; callers check done, value or error on the returned
        // handle.
        runUntil(
            context, [&] { return launched->done; }, 2'000ms);
        return launched;
    }
};

TEST_F(SessionFixture, TransferStreamReachesTheClientWithItsHeader) {
    const auto streamHeader = header(QUICStreamKind::transfer, uuidOf(8));
    auto opened = run(connection->openTransferStream(streamHeader));
    ASSERT_TRUE(opened->value) << "open failed";
    auto stream = *opened->value;
    auto bytes = streamHeaderBytes(streamHeader);
    bytes.insert(bytes.end(), {1, 2, 3});
    auto received = launch(
        context,
        [](std::shared_ptr<platform::QuicConnection> client) -> asio::awaitable<std::vector<std::uint8_t>> {
            auto incoming = co_await client->acceptStream();
            co_return co_await platform::testing::readAll(incoming);
        }(client));
    // Exactly what was sent arrives, header bytes included, so the caller writes the header
    // itself.
    EXPECT_FALSE(run(stream.send(bytes, true))->error);
    ASSERT_TRUE(runUntil(context, [&] { return received->done; }));
    EXPECT_EQ(*received->value, bytes);
    // After finish the transfer is released, leaving no child streams.
    run(stream.finish());
    EXPECT_EQ(connection->state()->childStreamCount(), 0u);
}

TEST_F(SessionFixture, PerKindLimitsOnOpeningAndRoomAfterAnEnd) {
    std::vector<QUICTransferStream> transfers;
    // Four transfers fit; the fifth is refused until one of them finishes.
    for (int i = 0; i < 4; ++i) {
        auto opened = run(connection->openTransferStream(header(QUICStreamKind::transfer, uuidOf(20 + i))));
        ASSERT_TRUE(opened->value);
        transfers.push_back(*opened->value);
    }
    EXPECT_EQ(
        nativeCode(run(connection->openTransferStream(header(QUICStreamKind::transfer, uuidOf(30))))->error),
        Code::resourceLimitExceeded);
    run(transfers[0].finish());
    EXPECT_FALSE(run(connection->openTransferStream(header(QUICStreamKind::transfer, uuidOf(31))))->error);

    auto audio = run(connection->openMediaStream(header(QUICStreamKind::audio)));
    EXPECT_FALSE(audio->error);
    EXPECT_EQ(nativeCode(run(connection->openMediaStream(header(QUICStreamKind::audio)))->error),
              Code::resourceLimitExceeded);
    // A stream dropped by its holder without a finish gives its registration back.
    audio.reset();
    EXPECT_FALSE(run(connection->openMediaStream(header(QUICStreamKind::audio)))->error);

    const QUICStreamHeader foreign(QUICStreamKind::transfer, QUICStreamOpener::host, uuidOf(0x77), 99,
                                   uuidOf(1));
    // A header for another session is refused, as is a video header passed to openPriorityStream.
    EXPECT_EQ(nativeCode(run(connection->openTransferStream(foreign))->error), Code::invalidConfiguration);
    EXPECT_EQ(nativeCode(run(connection->openPriorityStream(header(QUICStreamKind::video)))->error),
              Code::invalidConfiguration);
}

TEST_F(SessionFixture, HandlersFixOneLocalRoleAndEachSlotOnce) {
    auto noop = [](QUICStreamHeader, QUICTransferStream) -> asio::awaitable<void> { co_return; };
    // Setting the transfer handler for the host opener and the media handler for the client opener
    // both throw, while a priority handler for the host opener is accepted.
    EXPECT_THROW(connection->setTransferHandler(QUICStreamOpener::host, noop), QUICNativeTransportError);
    try {
        connection->setMediaHandler(QUICStreamOpener::client, noop);
        ADD_FAILURE() << "no error";
    } catch (const QUICNativeTransportError& e) {
        EXPECT_EQ(e.code, Code::invalidConfiguration);
    }
    EXPECT_NO_THROW(connection->setPriorityHandler(QUICStreamOpener::host, noop));
}

TEST_F(SessionFixture, BulkSendsWaitForInteractiveWorkAndPrioritySendsDoNot) {
    auto bulk = run(connection->openPriorityStream(header(QUICStreamKind::bulk)));
    auto priority = run(connection->openPriorityStream(header(QUICStreamKind::priority)));
    ASSERT_TRUE(bulk->value && priority->value);
    // While interactive work is flagged the bulk send parks and the priority send completes;
    // clearing the flag lets the bulk send finish.
    connection->state()->outboundAdmission()->setHasInteractiveWork(true);
    auto bulkSend = launch(context, (*bulk->value).send({1}, false));
    auto prioritySend = run((*priority->value).send({2}, false));
    EXPECT_TRUE(prioritySend->done && !prioritySend->error);
    EXPECT_FALSE(bulkSend->done);
    connection->state()->outboundAdmission()->setHasInteractiveWork(false);
    ASSERT_TRUE(runUntil(context, [&] { return bulkSend->done; }));
    EXPECT_FALSE(bulkSend->error);
}

TEST_F(SessionFixture, DatagramSizesAndOrder) {
    auto maximum = run(connection->maximumDatagramByteCount());
    ASSERT_TRUE(maximum->value);
    EXPECT_GT(*maximum->value, 0u);
    // The maximum is above zero and at most 1200 bytes, so an empty datagram is too small and 1201
    // bytes too large.
    EXPECT_LE(*maximum->value, 1'200u);
    EXPECT_EQ(codeOf<olvista::QUICDatagramError>(run(connection->sendDatagram({}))->error),
              olvista::QUICDatagramError::Code::datagramTooSmall);
    EXPECT_EQ(codeOf<olvista::QUICDatagramError>(
                  run(connection->sendDatagram(std::vector<std::uint8_t>(1'201, 1)))->error),
              olvista::QUICDatagramError::Code::datagramTooLarge);

    std::vector<std::uint8_t> order;
    // order is taken by reference; the test waits for the receiver to finish before order goes out
    // of scope.
    auto receiving = launch(context,
                            [](std::shared_ptr<platform::QuicConnection> client,
                               std::vector<std::uint8_t>& order) -> asio::awaitable<void> {
                                for (int i = 0; i < 2; ++i) {
                                    auto datagram = co_await client->datagrams().receive();
                                    order.push_back(datagram.at(0));
                                }
                            }(client, order));
    auto first = launch(context, connection->sendDatagram(std::vector<std::uint8_t>(100, 1)));
    auto second = launch(context, connection->sendDatagram(std::vector<std::uint8_t>(100, 2)));
    ASSERT_TRUE(runUntil(context, [&] { return first->done && second->done && receiving->done; }));
    EXPECT_FALSE(first->error);
    EXPECT_FALSE(second->error);
    // Two datagrams sent one after the other arrive in that order, each marked by its first byte.
    EXPECT_EQ(order, (std::vector<std::uint8_t>{1, 2}));
}

TEST_F(SessionFixture, EveryPendingWaitEndsWithinOneTurnOfTheClose) {
    // With interactive work flagged, both the stream send and the datagram send park.
    connection->state()->outboundAdmission()->setHasInteractiveWork(true);
    auto transfer = run(connection->openTransferStream(header(QUICStreamKind::transfer, uuidOf(5))));
    ASSERT_TRUE(transfer->value);
    auto parkedSend = launch(context, (*transfer->value).send({1}, false));
    auto parkedDatagram = launch(context, connection->sendDatagram(std::vector<std::uint8_t>(10, 1)));
    settle(context);
    EXPECT_FALSE(parkedSend->done);
    EXPECT_FALSE(parkedDatagram->done);

    // Terminating wakes both parked waits with errors within one settle.
    connection->state()->terminate(Code::closed);
    settle(context);
    EXPECT_TRUE(parkedSend->done && parkedSend->error);
    EXPECT_TRUE(parkedDatagram->done && parkedDatagram->error);
    // The capacity slot comes back: the connection ends and reports it.
    ASSERT_TRUE(runUntil(context, [&] { return host->ended.size() == 1; }));
    EXPECT_EQ(connection->state()->childStreamCount(), 0u);
}

TEST_F(SessionFixture, StartAndFirstStreamsRunOncePerConnection) {
    // start has already run for this connection in the fixture, so a second call fails.
    auto again = run(connection->start([]() -> asio::awaitable<void> { co_return; }));
    EXPECT_EQ(nativeCode(again->error), Code::invalidConfiguration);
    QUICNativeConnection::AdmissionAnswer answer = [](QUICDirectAdmissionPrefix, const platform::SecureBytes&)
        -> asio::awaitable<std::optional<QUICDirectAdmissionReply>> { co_return std::nullopt; };
    QUICNativeConnection::InteractiveHandler interactive =
        [](olvista::UUID, std::shared_ptr<SessionByteTransport>) -> asio::awaitable<void> { co_return; };
    // Bound to a session by now, so first streams cannot be served again.
    EXPECT_EQ(nativeCode(run(connection->waitForFirstStream(answer, interactive))->error),
              Code::invalidConfiguration);
}

TEST_F(SessionFixture, PeerStreamsTheHostNeverAcceptsAreResetAndReleased) {
    struct Case {
        const char* name;
        QUICStreamKind kind;
        QUICStreamOpener opener;
    };
    // The client claims to be the host, or opens a kind only the host opens.
    for (const auto& c :
         {Case{"video", QUICStreamKind::video, QUICStreamOpener::host},
          Case{"bulk", QUICStreamKind::bulk, QUICStreamOpener::host},
          Case{"priority without a handler", QUICStreamKind::priority, QUICStreamOpener::client}}) {
        SCOPED_TRACE(c.name);
        const QUICStreamHeader streamHeader(c.kind, c.opener, host->grantedSession, nextChannel++,
                                            olvista::UUID{});
        auto bytes = streamHeaderBytes(streamHeader);
        bytes.push_back(1);
        auto opened = launch(context, openAndSend(client, false, std::move(bytes), false));
        ASSERT_TRUE(runUntil(context, [&] { return opened->done; }));
        // Each refused stream is reset and released, so the count returns to 1, the interactive
        // stream, before the next case starts.
        ASSERT_TRUE(runUntil(context, [&] { return connection->state()->streamCount() == 1; }));
    }
    EXPECT_FALSE(connection->state()->terminalError());
    EXPECT_TRUE(host->transfers.empty());
}

// Twenty bytes of 1 that never form a header keep the stream unrouted.
TEST_F(SessionFixture, PeerStreamWithoutItsHeaderInSixSecondsIsCancelled) {
    auto opened = launch(context, openAndSend(client, false, std::vector<std::uint8_t>(20, 1), false));
    // Two streams: the interactive one and the unrouted one.
    ASSERT_TRUE(runUntil(context, [&] { return opened->done && connection->state()->streamCount() == 2; }));
    // At five seconds it is still registered; at six it is cancelled, and the connection itself
    // goes on.
    host->advance(5s);
    EXPECT_EQ(connection->state()->streamCount(), 2u);
    host->advance(1s);
    ASSERT_TRUE(runUntil(context, [&] { return connection->state()->streamCount() == 1; }));
    EXPECT_FALSE(connection->state()->terminalError());
}

TEST_F(SessionFixture, PulledWindowSendersCountUntilReleasedAndNotAfterTheEnd) {
    // The sender counts while its handle is held and stops counting once the handle is reset.
    auto admission = connection->registerPulledWindowDatagramSender();
    EXPECT_EQ(connection->state()->outboundAdmission()->pulledWindowSenderCount(), 1u);
    admission.reset();
    EXPECT_EQ(connection->state()->outboundAdmission()->pulledWindowSenderCount(), 0u);
    // After termination, even with pathUnavailable, registering throws closed rather than the
    // terminal code.
    connection->state()->terminate(Code::pathUnavailable);
    try {
        connection->registerPulledWindowDatagramSender();
        ADD_FAILURE() << "no error";
    } catch (const QUICNativeTransportError& e) {
        EXPECT_EQ(e.code, Code::closed);
    }
}

TEST(QUICNativeListenerRunnerTest, OwnerThatMovedOnGetsNoListener) {
    asio::io_context context;
    QUICNativeListenerParameters parameters;
    bool reported = false;
    bool built = false;
    parameters.port = [&](std::optional<std::uint16_t>) { reported = true; };
    // isCurrent returning false makes the runner end with cancelled before reporting a port or
    // handing out a listener.
    parameters.isCurrent = [] { return false; };
    parameters.onListener = [&](std::shared_ptr<platform::QuicListener>) { built = true; };
    auto run = launch(context, runQUICNativeListener(std::move(parameters)));
    settle(context);
    EXPECT_EQ(nativeCode(run->error), Code::cancelled);
    EXPECT_FALSE(reported || built);
}

TEST(QUICNativeConnectionReadyTest, PeerThatNeverBecomesReadyEndsAtTheReadyDeadline) {
    asio::io_context context;
    fakes::ManualClock manual;
    // Nothing answers on this port, so the handshake never completes.
    asio::ip::udp::socket silent(context, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0));
    platform::ClientParameters parameters;
    parameters.quic = platform::testing::testOptions();
    // A 60 second handshake timeout keeps the platform's own timeout from firing before the
    // connection's 10 second ready deadline on the manual clock.
    parameters.quic.handshakeTimeout = 60s;
    parameters.verifyPeer = [](std::span<const std::uint8_t>) { return false; };
    auto platformConnection = platform::QuicConnection::connect(
        context.get_executor(), silent.local_endpoint(), std::move(parameters));
    QUICNativeConnection::Configuration configuration{manual.clock(),
                                                      10s,
                                                      std::nullopt,
                                                      [] { return true; },
                                                      [](const platform::NetPath&) { return true; },
                                                      [] { return false; }};
    auto connection = QUICNativeConnection::make(context.get_executor(), platformConnection, olvista::UUID{},
                                                 configuration);
    bool bodyRan = false;
    auto started = launch(context, connection->start([&bodyRan]() -> asio::awaitable<void> {
        bodyRan = true;
        co_return;
    }));
    settle(context);
    // Nine seconds leave start pending; the tenth second fails it with deadlineExceeded, the body
    // never runs, and the platform connection is dropped.
    manual.advance(9s);
    settle(context);
    EXPECT_FALSE(started->done);
    manual.advance(1s);
    ASSERT_TRUE(runUntil(context, [&] { return started->done; }));
    EXPECT_EQ(nativeCode(started->error), Code::deadlineExceeded);
    EXPECT_EQ(connection->state()->terminalError(), Code::deadlineExceeded);
    EXPECT_FALSE(bodyRan);
    EXPECT_FALSE(connection->hasConnection());
    // A connection that failed its start cannot be started again.
    auto again = launch(context, connection->start([]() -> asio::awaitable<void> { co_return; }));
    settle(context);
    EXPECT_EQ(nativeCode(again->error), Code::invalidConfiguration);
}

}  // namespace
}  // namespace kestrand
