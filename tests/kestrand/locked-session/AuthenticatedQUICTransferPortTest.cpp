// The session transport over a real feature transfer adapter, as the host runs it at the login
// window: no transfer feature selected and no transfer handler, so every transfer is refused, plain
// control messages pass, and the adapter with its transfer connection closes with the session.

#include <gtest/gtest.h>

#include "kestrand/locked-session/AuthenticatedQUICTransferPort.hpp"
#include "kestrand/quic-transfers/QUICTransferConnectionError.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"
#include "olvista/quic-session/QUICTransferFeatureRecords.hpp"
#include "tests/kestrand/locked-session/SessionTestSupport.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrand::testing {
namespace {

constexpr std::uint64_t transportGeneration = 7;

olvista::UUID filledIdentifier(std::uint8_t byte) {
    olvista::UUID identifier;
    identifier.bytes.fill(byte);
    return identifier;
}

asio::awaitable<QUICTransferStream> noStream(olvista::QUICStreamHeader) {
    throw std::runtime_error("the locked host opens no transfer stream");
    co_return QUICTransferStream{};
}

asio::awaitable<void> noControl(olvista::QUICControlMessage) {
    throw std::runtime_error("the locked host sends no transfer message");
    co_return;
}

// The transfer connection of an authenticated host session that selected no feature.
std::shared_ptr<QUICTransferConnection> lockedHostTransferConnection(asio::io_context& io,
                                                                     std::shared_ptr<bool> current) {
    const auto session = filledIdentifier(0x5A);
    olvista::QUICReliableChannelRegistry interactive(session, transportGeneration, 65'632);
    const auto channel = interactive.registerChannel(olvista::QUICStreamOpener::client,
                                                     olvista::QUICStreamOpener::client, transportGeneration);
    interactive.bindStreamHeader(olvista::QUICStreamHeader(olvista::QUICStreamKind::interactive,
                                                           olvista::QUICStreamOpener::client, session, 0, {}),
                                 channel);
    interactive.authorizeAfterAuthentication(transportGeneration);
    auto registry = interactive.makeAuthenticatedRegistry(
        transportGeneration, olvista::QUICReliableStreamLimits::maximumTransferBufferedByteCount);
    auto identities = std::make_shared<QUICChannelIdentityRegistry>(
        session, transportGeneration, olvista::QUICStreamOpener::host, [current] { return *current; });
    QUICTransferConnection::Callbacks callbacks;
    callbacks.isCurrent = [current] { return *current; };
    callbacks.sendControl = noControl;
    callbacks.openStream = noStream;
    return QUICTransferConnection::make(io.get_executor(), std::move(registry),
                                        olvista::QUICStreamOpener::host, identities, {},
                                        std::move(callbacks));
}

TEST(AuthenticatedQUICTransferPortTest, theLockedHostsAdapterRefusesTransfersAndClosesWithTheSession) {
    asio::io_context io;
    FakeSessionSide side;
    auto current = std::make_shared<bool>(true);
    auto connection = lockedHostTransferConnection(io, current);
    auto adapter = QUICFeatureTransferAdapter::make(connection, olvista::QUICStreamOpener::host,
                                                    transportGeneration, [current] { return *current; });
    auto transport = makeTransport(side, capabilities(), false, false, transportGeneration);
    transport.transferAdapter = AuthenticatedQUICTransferPort::over(adapter);

    // A plain control message passes the adapter on its way to the session.
    std::optional<olvista::ControlMessage> passed;
    auto receiving = start(io,
                           [](AuthenticatedQUICSessionTransport t,
                              std::optional<olvista::ControlMessage>* out) -> asio::awaitable<void> {
                               // Values are named before each await: temporaries inside an awaited call trip
                               // GCC 12.
                               auto receiving =
                                   t.receive(olvista::QUICControlMessage{ping(3)}, transportGeneration);
                               *out = co_await std::move(receiving);
                           }(transport, &passed));
    fakes::drain(io);
    ASSERT_TRUE(receiving.done() && !receiving.failed());
    ASSERT_TRUE(passed.has_value());
    EXPECT_EQ(passed->kind(), Kind::ping);

    // A client's transfer request finds no transfer handler and leaves nothing registered.
    const olvista::QUICTransferRequest request(
        filledIdentifier(0x11),
        olvista::transfer_records::ClipboardRequest{
            "clipboard-1", olvista::transfer_records::ClipboardRequest::Direction::toHost});
    auto refusing = start(
        io, [](AuthenticatedQUICSessionTransport t, olvista::QUICTransferRequest r) -> asio::awaitable<void> {
            auto receiving = t.receive(olvista::QUICControlMessage{std::move(r)}, transportGeneration);
            (void)co_await std::move(receiving);
        }(transport, request));
    fakes::drain(io);
    ASSERT_TRUE(refusing.done());
    const auto refusal = refusing.errorAs<QUICTransferConnectionError>();
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->code, QUICTransferConnectionError::Code::handlersNotInstalled);

    // Ending the session closes the adapter, and through it the transfer connection.
    transport.cancel(io.get_executor());
    fakes::drain(io);
    EXPECT_EQ(side.cancels, 1);
    EXPECT_TRUE(adapter->isClosed());
    EXPECT_TRUE(connection->isClosed());
}

}  // namespace
}  // namespace kestrand::testing
