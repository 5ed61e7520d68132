// A session built with the real transfer and media factories over real loopback QUIC.

#include <gtest/gtest.h>

#include "kestrand/quic-media/NativeMediaDatagramTransport.hpp"
#include "kestrand/quic-media/QUICMediaChannel.hpp"
#include "kestrand/quic-transfers/QUICTransferConnection.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "tests/kestrand/quic-session/SessionLoopback.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using platform::testing::runUntil;
using Kind = platform::QuicConnection::State::Kind;
using Code = QUICInteractiveConnectionError::Code;
using olvista::QUICStreamOpener;

// The order in which the session starts closing its channels: teardown starts every close in
// turn and lets them run side by side, so what is noted is each start, and whether the priority
// lane was still open then.
struct Teardown {
    // One entry per close, in the order the session starts them: the channel's name plus whether
    // the priority lane was still open at that moment; the test compares the whole list exactly.
    std::vector<std::string> events;
    // Stays null until the test stores the session's priority connection just before teardown;
    // while it is null, closing() records "after lanes".
    std::shared_ptr<QUICPriorityConnection> lane;

    void closing(const char* name) {
        // A missing lane counts the same as a closed one, so any close started before the lane is
        // stored reads "after lanes".
        events.push_back(std::string(name) + (lane && !lane->isClosed() ? " before lanes" : " after lanes"));
    }
};

// Forward to the real channels and report their closes.
struct TransferOrder : QUICSessionTransferChannel {
    // Comes from the real session channel factory through a dynamic cast, which yields null if the
    // factory returns another type; the test asserts it is set.
    std::shared_ptr<QUICTransferConnection> inner;
    // Points into the owning ChannelsHost, so that host must outlive the channel for close() to
    // record safely.
    Teardown* teardown = nullptr;

    asio::awaitable<void> acceptInboundStream(QUICTransferStream stream,
                                              olvista::QUICStreamHeader header) override {
        auto accepting = inner->acceptInboundStream(std::move(stream), std::move(header));
        co_await std::move(accepting);
    }
    // Records before delegating, so the entry reflects when the session starts the close rather
    // than when it finishes; closes run side by side, so the end order would say nothing.
    asio::awaitable<void> close() override {
        teardown->closing("transfer");
        auto closing = inner->close();
        co_await std::move(closing);
    }
};

// The media counterpart of TransferOrder: it forwards to the real media channel and records its
// close the same way.
struct MediaOrder : QUICSessionMediaChannel {
    std::shared_ptr<QUICMediaChannel> inner;
    Teardown* teardown = nullptr;

    asio::awaitable<void> acceptStream(olvista::QUICStreamHeader header, QUICTransferStream stream) override {
        auto accepting = inner->acceptStream(std::move(header), std::move(stream));
        co_await std::move(accepting);
    }
    asio::awaitable<void> close() override {
        teardown->closing("media");
        auto closing = inner->close();
        co_await std::move(closing);
    }
};

// Holds the native connection only weakly, so the configuration's opener does not keep it alive;
// once it is gone, opening fails with the cancelled code instead of reaching the connection.
asio::awaitable<QUICTransferStream> openTransfer(std::weak_ptr<QUICNativeConnection> weak,
                                                 olvista::QUICStreamHeader header) {
    auto connection = weak.lock();
    if (!connection) {
        throw QUICInteractiveConnectionError(Code::cancelled);
    }
    co_return co_await connection->openTransferStream(header);
}
// The media-stream twin of openTransfer, with the same weak-reference rule and cancelled failure.
asio::awaitable<QUICTransferStream> openMedia(std::weak_ptr<QUICNativeConnection> weak,
                                              olvista::QUICStreamHeader header) {
    auto connection = weak.lock();
    if (!connection) {
        throw QUICInteractiveConnectionError(Code::cancelled);
    }
    co_return co_await connection->openMediaStream(header);
}

// Wraps a SessionHost whose configure hook plugs the real transfer and media factories in behind
// recording wrappers, and whose wire hook routes inbound transfer streams into the session while
// keeping each stream's outcome.
struct ChannelsHost {
    SessionHost host;
    Teardown teardown;
    std::shared_ptr<TransferOrder> transfer;
    std::shared_ptr<MediaOrder> media;
    // One entry per inbound transfer stream handed to the session; a null exception_ptr means the
    // session accepted it without throwing.
    std::vector<std::exception_ptr> transferStreamOutcomes;

    // The hooks capture this, so a ChannelsHost must not be copied or moved after construction and
    // must outlive every connection the host serves.
    explicit ChannelsHost(asio::io_context& context, std::vector<std::string> features) : host(context) {
        host.hostFeatures = std::move(features);
        host.configure = [this](QUICSessionConnection::Configuration& configuration,
                                const std::shared_ptr<QUICNativeConnection>& connection) {
            std::weak_ptr<QUICNativeConnection> weak = connection;
            configuration.openTransferStream = [weak](olvista::QUICStreamHeader header) {
                return openTransfer(weak, header);
            };
            configuration.openMediaStream = [weak](olvista::QUICStreamHeader header) {
                return openMedia(weak, header);
            };
            configuration.mediaDatagramTransport = makeNativeMediaDatagramTransport(connection);
            // Each call replaces the stored wrapper, so transfer always refers to the most
            // recently made channel; media below follows the same rule.
            configuration.makeTransferChannel = [this](QUICSessionTransferChannel::Parameters parameters) {
                transfer = std::make_shared<TransferOrder>();
                transfer->inner = std::dynamic_pointer_cast<QUICTransferConnection>(
                    QUICTransferConnection::sessionChannelFactory()(std::move(parameters)));
                transfer->teardown = &teardown;
                return std::static_pointer_cast<QUICSessionTransferChannel>(transfer);
            };
            configuration.makeMediaChannel = [this](QUICSessionMediaChannel::Parameters parameters) {
                media = std::make_shared<MediaOrder>();
                media->inner = std::dynamic_pointer_cast<QUICMediaChannel>(
                    QUICMediaChannel::factory()(std::move(parameters)));
                media->teardown = &teardown;
                return std::static_pointer_cast<QUICSessionMediaChannel>(media);
            };
        };
        host.wire = [this](const std::shared_ptr<QUICNativeConnection>& connection,
                           std::weak_ptr<QUICSessionConnection> session) {
            connection->setTransferHandler(
                QUICStreamOpener::host,
                [this, session](olvista::QUICStreamHeader header, QUICTransferStream stream) {
                    return acceptTransfer(this, session, header, stream);
                });
        };
    }

    // Catches every exception so a failing stream ends up in transferStreamOutcomes instead of
    // escaping into the connection's handler. If the session is already gone, nothing is accepted
    // and a null outcome is still recorded.
    static asio::awaitable<void> acceptTransfer(ChannelsHost* self, std::weak_ptr<QUICSessionConnection> weak,
                                                olvista::QUICStreamHeader header, QUICTransferStream stream) {
        std::exception_ptr outcome;
        try {
            if (auto session = weak.lock()) {
                co_await session->acceptTransferStream(header, stream);
            }
        } catch (...) {
            outcome = std::current_exception();
        }
        self->transferStreamOutcomes.push_back(outcome);
    }

    // Awaits the two channels in turn, so the media channel is only made once the transfer channel
    // has been made. The results are discarded because the wrappers created by the factories
    // already hold them.
    static asio::awaitable<void> makeChannels(std::shared_ptr<QUICSessionConnection> session) {
        (void)co_await session->makeTransferConnection(QUICStreamOpener::host);
        (void)co_await session->makeMediaConnection(QUICStreamOpener::host);
    }
};

// Rethrows the stored exception to recover its transfer error code; any other exception type gives
// nullopt, which never equals an expected code.
std::optional<QUICTransferConnectionError::Code> transferCode(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const QUICTransferConnectionError& failure) {
        return failure.code;
    } catch (...) {
        return std::nullopt;
    }
}

// The test runs in order: listen, connect, wait for the QUIC connection to be ready, admit the
// client, run the client handshake, wait for priority control, make both channels, push one
// inbound transfer stream, and end the session from the client.
TEST(QUICSessionChannelsLoopbackTest, RealTransferAndMediaConnectionsFromAuthenticationToTeardown) {
    const auto features = olvista::testing::closedSelection(
        {"clipboard-transfer", "quic-priority-control", "quic-video-datagrams"});
    asio::io_context context;
    ChannelsHost channels(context, features);
    auto& host = channels.host;
    host.listen();
    ASSERT_TRUE(host.port);
    auto connection = host.connect();
    // Admission is launched only once the QUIC connection reports ready.
    ASSERT_TRUE(runUntil(context, [&] { return connection->state().kind == Kind::ready; }));
    auto admitted = launch(context, admitClient(connection));
    ASSERT_TRUE(runUntil(context, [&] { return admitted->done; }));
    ASSERT_FALSE(admitted->error);

    Client client(features);
    auto handshake = launch(context, Client::runHandshake(&client, connection));
    ASSERT_TRUE(runUntil(context, [&] { return handshake->done; }));
    ASSERT_FALSE(handshake->error);
    // Waiting for priority control ensures priorityConnection() has something to return before
    // teardown.lane is stored.
    ASSERT_TRUE(runUntil(context, [&] { return host.session && host.session->deliversPriorityControl(); }));
    EXPECT_EQ(host.events, (std::vector<std::string>{"admission", "authenticated"}));

    // The owner makes both channels; the media connection sends video as datagrams.
    auto made = launch(context, ChannelsHost::makeChannels(host.session));
    ASSERT_TRUE(runUntil(context, [&] { return made->done; }));
    ASSERT_FALSE(made->error);
    ASSERT_TRUE(channels.transfer && channels.transfer->inner);
    ASSERT_TRUE(channels.media && channels.media->inner);
    const auto media = channels.media->inner->connection();
    EXPECT_TRUE(media->usesVideoDatagrams());
    EXPECT_TRUE(media->hasDatagramTransport());
    EXPECT_EQ(media->localRole(), QUICStreamOpener::host);
    EXPECT_EQ(channels.transfer->inner->localRole(), QUICStreamOpener::host);

    // A transfer stream the client opens reaches the transfer connection, which has no handlers
    // for the gated operation; the session carries on.
    const olvista::QUICStreamHeader header(olvista::QUICStreamKind::transfer, QUICStreamOpener::client,
                                           quictest::sessionIdentifier(), 1, uuidOf(0x51));
    const auto encoded = olvista::QUICReliableStreamCodec::encode(header);
    // The encoded header is the whole content the client writes on the new stream.
    launch(context,
           openAndSend(connection, false, std::vector<std::uint8_t>(encoded.begin(), encoded.end()), false));
    ASSERT_TRUE(runUntil(context, [&] { return !channels.transferStreamOutcomes.empty(); }));
    EXPECT_EQ(transferCode(channels.transferStreamOutcomes[0]),
              QUICTransferConnectionError::Code::handlersNotInstalled);
    // The refused stream must not end the session's run.
    EXPECT_FALSE(host.runEnded);

    // The lane is stored only now, after the channels exist, so every close recorded during
    // teardown sees its real state.
    channels.teardown.lane = host.session->priorityConnection();
    ASSERT_TRUE(channels.teardown.lane);

    // The client's end: the transfer connection's close starts first, then the media connection's,
    // both before the lanes'; all have finished when the session's run ends.
    launch(context, client.interactive->send({}, true));
    ASSERT_TRUE(runUntil(context, [&] { return host.runEnded; }));
    ASSERT_EQ(host.closes.size(), 1u);
    EXPECT_EQ(host.closes[0].code, Code::closed);
    // The transfer close starts first, then the media close, and both start while the lane is
    // still open.
    EXPECT_EQ(channels.teardown.events,
              (std::vector<std::string>{"transfer before lanes", "media before lanes"}));
    EXPECT_TRUE(channels.transfer->inner->isClosed());
    EXPECT_TRUE(media->didClose());
    EXPECT_TRUE(channels.teardown.lane->isClosed());
    // Cancelling the client connection ends it on the host as well; the wait checks that every
    // connection the host accepted has ended.
    connection->cancel();
    EXPECT_TRUE(runUntil(context, [&] { return host.ended.size() == host.connections.size(); }));
}

}  // namespace
}  // namespace kestrand
