/*
 * Checks that a served connection survives a path loss shorter than five seconds and ends with
 * pathUnavailable after five. PathNamespaces builds a host and a peer network namespace joined by
 * a veth pair, and the test is skipped when that cannot be done. The test body runs on its own
 * thread, which enters the host namespace before building the io_context and LoopbackHost, so the
 * listener lives there; connectFromPeer creates the client inside the peer namespace. Link state
 * changes through ip commands, the listener learns of them through interfacesChanged, and time
 * moves only through host.advance.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tests/fakes/NetworkNamespace.hpp"
#include "tests/kestrand/quic-transport/LoopbackHost.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using namespace std::chrono_literals;
using platform::testing::runUntil;
using Code = QUICNativeTransportError::Code;

// A host namespace and a peer namespace joined by one veth pair; the host listens in its own.
struct PathNamespaces {
    std::optional<fakes::NetworkNamespace> host;
    std::optional<fakes::NetworkNamespace> peer;
    // Filled by NetworkNamespace::create on failure, or set below when the link cannot be built;
    // it becomes the skip message.
    std::string whyNot;

    bool build() {
        host = fakes::NetworkNamespace::create(whyNot);
        // The peer is created only if the host namespace exists; either failure leaves peer empty
        // and whyNot set by create.
        peer = host ? fakes::NetworkNamespace::create(whyNot) : std::nullopt;
        if (!peer) {
            return false;
        }
        // The && chain stops at the first ip command that fails: veth pair, addresses, then both
        // ends and the host's loopback brought up.
        const bool ok = host->ip("link add eth-a type veth peer name eth-b netns " + peer->name()) &&
                        host->ip("addr add 169.254.91.1/24 dev eth-a") && host->ip("link set eth-a up") &&
                        host->ip("link set lo up") && peer->ip("addr add 169.254.91.2/24 dev eth-b") &&
                        peer->ip("link set eth-b up");
        if (!ok) {
            whyNot = "could not build the veth pair";
        }
        return ok;
    }
};

// Connects from the peer's namespace and waits until the host's connection carries a session.
std::shared_ptr<platform::QuicConnection> connectFromPeer(LoopbackHost& host,
                                                          const fakes::NetworkNamespace& peer,
                                                          asio::io_context& context) {
    // runInside creates the client's socket in the peer namespace; the connection is then driven
    // by the host thread's context.
    auto client = peer.runInside([&] {
        platform::ClientParameters parameters;
        parameters.quic = platform::testing::testOptions();
        // The client accepts only the host's certificate, pinned by its SHA-256.
        parameters.verifyPeer = platform::pinCertificateSha256(host.certificate.sha256);
        return platform::QuicConnection::connect(
            context.get_executor(),
            asio::ip::udp::endpoint(asio::ip::make_address("169.254.91.1"), *host.port),
            std::move(parameters));
    });
    client->start();
    // Runs the admission exchange and reads its reply to the end, then opens the interactive
    // stream for the granted session without ending it.
    auto session = launch(
        context,
        [](std::shared_ptr<platform::QuicConnection> client, olvista::UUID granted) -> asio::awaitable<void> {
            co_await client->ready();
            const std::vector<std::uint8_t> body{9};
            auto record = admissionRecord(uuidOf(3), body);
            auto admission = co_await openAndSend(client, true, std::move(record), false);
            co_await platform::testing::readAll(admission);
            const olvista::QUICStreamHeader header(olvista::QUICStreamKind::interactive,
                                                   olvista::QUICStreamOpener::client, granted, 0,
                                                   olvista::UUID{});
            auto headerBytes = streamHeaderBytes(header);
            co_await openAndSend(client, true, std::move(headerBytes), false);
        }(client, host.grantedSession));
    // EXPECT rather than ASSERT: gtest's ASSERT macros can only be used in functions that return
    // void.
    EXPECT_TRUE(runUntil(context, [&] { return session->done && host.interactiveRunning; }));
    return client;
}

TEST(QUICNativeConnectionPathTest, PathLostForFiveSecondsEndsTheConnectionAndAReturnWithinKeepsIt) {
    PathNamespaces net;
    if (!net.build()) {
        GTEST_SKIP() << "skipped: " << net.whyNot;
    }
    // setns-style namespace entry applies to the calling thread, so the thread keeps the test's
    // own thread in its namespace; an ASSERT failing inside the lambda returns only from the
    // lambda.
    std::thread([&] {
        net.host->enter();
        asio::io_context context;
        {
            LoopbackHost host(context);
            host.localAddress.reset();
            host.listen();
            ASSERT_TRUE(host.port && host.listener);

            // The link comes back within the window: the connection stays.
            auto client = connectFromPeer(host, *net.peer, context);
            auto connection = host.connections.at(0);
            // The link goes down and the listener is told; four seconds later the connection must
            // still be alive.
            ASSERT_TRUE(net.host->ip("link set eth-a down"));
            host.listener->interfacesChanged();
            host.advance(4s);
            EXPECT_FALSE(connection->state()->terminalError());
            ASSERT_TRUE(net.host->ip("link set eth-a up"));
            // interfacesChanged is called on every turn until the client is ready again and the
            // host's current path is satisfied.
            ASSERT_TRUE(runUntil(context, [&] {
                host.listener->interfacesChanged();
                return client->state().kind == platform::QuicConnection::State::Kind::ready &&
                       connection->state()->currentPath() &&
                       connection->state()->currentPath()->status == platform::NetPath::Status::satisfied;
            }));
            // Six seconds have now passed since the first loss, but the path came back, so the
            // connection must still be alive.
            host.advance(2s);
            EXPECT_FALSE(connection->state()->terminalError());

            // Lost for five seconds: pathUnavailable.
            ASSERT_TRUE(net.host->ip("link set eth-a down"));
            host.listener->interfacesChanged();
            // Four seconds into the second loss it is still alive; the fifth second ends it with
            // pathUnavailable.
            host.advance(4s);
            EXPECT_FALSE(connection->state()->terminalError());
            host.advance(1s);
            ASSERT_TRUE(runUntil(context, [&] { return host.ended.size() == 1; }));
            EXPECT_EQ(connection->state()->terminalError(), Code::pathUnavailable);
            client->cancel();
        }
        // Once the host is destroyed, restart lets poll run the handlers its teardown queued,
        // since an io_context that ran out of work stays stopped until restarted.
        context.restart();
        context.poll();
    }).join();
}

}  // namespace
}  // namespace kestrand
