/*
 * Checks that InterfaceRestrictions admit an interface only when every rule allows it, first on
 * hand-made NetInterface values and then end to end across two network namespaces joined by veth
 * pairs. The end-to-end tests build those namespaces with TwoNamespaces and skip when that fails.
 * They run the listener on a thread that has entered the host namespace while clients connect from
 * the peer namespace. One checks which link each restriction lets a handshake through; the other
 * takes the wired link down and up and follows the server connection's state and path through
 * interfacesChanged.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/network/InterfaceTable.hpp"
#include "tests/fakes/NetworkNamespace.hpp"
#include "tests/platform/quic/QuicTestSupport.hpp"

namespace platform {
namespace {

using namespace platform::testing;
using namespace std::chrono_literals;

TEST(InterfaceRestrictionsTest, AdmitsOnlyWhatEveryRuleAllows) {
    const NetInterface wired{"eth0", 2, InterfaceType::wiredEthernet};
    const NetInterface wifi{"wlan0", 3, InterfaceType::wifi};
    // All three Wi-Fi entries share one type, so their different outcomes rest on their names:
    // with peer-to-peer excluded only wlan0 is admitted.
    const NetInterface p2p{"awdl0", 4, InterfaceType::wifi};
    const NetInterface direct{"p2p-wlan0-0", 5, InterfaceType::wifi};
    struct Case {
        const char* name;
        InterfaceRestrictions restrictions;
        std::vector<bool> admitted;  // wired, wifi, p2p, direct
    };
    // Prohibiting every type other than Wi-Fi leaves Wi-Fi as the only admitted type.
    const std::set<InterfaceType> wifiOnly{InterfaceType::wiredEthernet, InterfaceType::cellular,
                                           InterfaceType::loopback, InterfaceType::other};
    // Fields are, in order, the prohibited types, whether peer-to-peer interfaces count, the
    // prohibited interfaces and an optional required one; a required interface admits only itself,
    // so direct is refused though it shares p2p's type.
    const std::vector<Case> cases{
        {"no peer-to-peer", {{InterfaceType::cellular}, false, {}, {}}, {true, true, false, false}},
        {"peer-to-peer included", {{InterfaceType::cellular}, true, {}, {}}, {true, true, true, true}},
        {"wifi only", {wifiOnly, true, {}, {}}, {false, true, true, true}},
        {"prohibited infrastructure", {wifiOnly, true, {wifi}, {}}, {false, false, true, true}},
        {"required interface", {{}, true, {}, p2p}, {false, false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.restrictions.admits(wired), c.admitted[0]);
        EXPECT_EQ(c.restrictions.admits(wifi), c.admitted[1]);
        EXPECT_EQ(c.restrictions.admits(p2p), c.admitted[2]);
        EXPECT_EQ(c.restrictions.admits(direct), c.admitted[3]);
    }
}

// Two namespaces joined by two veth pairs: a wired-looking one and one named like a Wi-Fi Direct
// group. The server listens in `host`, the client connects from `peer` over either link.
struct TwoNamespaces {
    std::optional<fakes::NetworkNamespace> host;
    std::optional<fakes::NetworkNamespace> peer;
    std::string whyNot;

    bool build() {
        // whyNot is handed to create, and build returns false at the first step that fails.
        host = fakes::NetworkNamespace::create(whyNot);
        if (!host) {
            return false;
        }
        peer = fakes::NetworkNamespace::create(whyNot);
        if (!peer) {
            return false;
        }
        // Each veth pair is made in host with its other end placed in peer; the two links use
        // separate subnets, so the address a client dials decides which link carries it.
        const bool ok = host->ip("link add eth-a type veth peer name eth-b netns " + peer->name()) &&
                        host->ip("link add p2p-a0 type veth peer name p2p-b0 netns " + peer->name()) &&
                        host->ip("addr add 169.254.81.1/24 dev eth-a") &&
                        host->ip("addr add 169.254.82.1/24 dev p2p-a0") && host->ip("link set eth-a up") &&
                        host->ip("link set p2p-a0 up") && host->ip("link set lo up") &&
                        peer->ip("addr add 169.254.81.2/24 dev eth-b") &&
                        peer->ip("addr add 169.254.82.2/24 dev p2p-b0") && peer->ip("link set eth-b up") &&
                        peer->ip("link set p2p-b0 up");
        if (!ok) {
            // The chain stops at the first failing command, so one general reason covers any of
            // them.
            whyNot = "could not build the veth pairs";
        }
        return ok;
    }
};

// Whether a handshake from `peer` to `address` completes.
bool handshakeSucceeds(const fakes::NetworkNamespace& peer, const std::string& address, std::uint16_t port,
                       const Certificate& certificate) {
    // runInside runs the whole attempt, socket included, inside the peer namespace.
    return peer.runInside([&] {
        asio::io_context context;
        ClientParameters parameters;
        parameters.quic = testOptions();
        // A short handshake timeout lets a refused attempt end well inside the 3 s bound on the
        // loop below.
        parameters.quic.handshakeTimeout = 400ms;
        parameters.verifyPeer = pinCertificateSha256(certificate.sha256);
        auto client = QuicConnection::connect(context.get_executor(),
                                              asio::ip::udp::endpoint(asio::ip::make_address(address), port),
                                              parameters);
        client->start();
        runUntil(
            context,
            [&] {
                // Stops on ready or on any terminal state, so a refusal ends the wait early.
                return client->state().kind == QuicConnection::State::Kind::ready || client->isTerminal();
            },
            3s);
        const bool ready = client->state().kind == QuicConnection::State::Kind::ready;
        // After runUntil the context may be stopped, so restart comes before poll; poll then runs
        // the cancellation's pending handlers before the context goes out of scope.
        client->cancel();
        context.restart();
        context.poll();
        return ready;
    });
}

TEST(QuicInterfaceRestrictionTest, ListenerAcceptsOnlyOnTheInterfacesItsRestrictionsAllow) {
    TwoNamespaces net;
    if (!net.build()) {
        GTEST_SKIP() << "skipped: " << net.whyNot;
    }
    const auto certificate = makeCertificate();
    struct Case {
        const char* name;
        std::function<InterfaceRestrictions(InterfaceTable&)> restrictions;
        bool overWired;
        bool overPeerToPeer;
    };
    // A missing name throws, so a lookup miss fails the case instead of yielding an empty
    // interface.
    auto byName = [](InterfaceTable& table, const std::string& name) {
        for (const auto& entry : table.entries()) {
            if (entry.interface.name == name) {
                return entry.interface;
            }
        }
        throw std::runtime_error("no interface " + name);
    };
    // overWired and overPeerToPeer are the expected handshake outcomes over the wired link and the
    // peer-to-peer link.
    const std::vector<Case> cases{
        {"peer-to-peer excluded",
         [](InterfaceTable&) {
             return InterfaceRestrictions{{InterfaceType::cellular}, false, {}, {}};
         },
         true, false},
        {"wifi only with peer-to-peer",
         [](InterfaceTable&) {
             return InterfaceRestrictions{{InterfaceType::wiredEthernet, InterfaceType::cellular,
                                           InterfaceType::loopback, InterfaceType::other},
                                          true,
                                          {},
                                          {}};
         },
         false, true},
        {"prohibited interface",
         [&](InterfaceTable& t) {
             // Prohibiting the wired link leaves only the peer-to-peer one; requiring it, in the
             // next case, leaves only the wired one.
             return InterfaceRestrictions{{}, true, {byName(t, "eth-a")}, {}};
         },
         false, true},
        {"required interface",
         [&](InterfaceTable& t) {
             return InterfaceRestrictions{{}, true, {}, byName(t, "eth-a")};
         },
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The promise carries the bound port from the server thread to the test thread.
        std::promise<std::uint16_t> portPromise;
        std::atomic<bool> stop{false};
        std::thread server([&] {
            // The thread enters the host namespace before any socket is made, so the listener
            // binds there.
            net.host->enter();
            asio::io_context context;
            // The same table goes to the listener and to the restrictions lambda, so byName finds
            // the interfaces the listener itself uses.
            auto table = std::make_shared<InterfaceTable>();
            auto parameters = ListenerParameters{};
            parameters.quic = testOptions();
            parameters.identity = TlsIdentity::make(certificate.der, certificate.keyDer);
            parameters.interfaces = table;
            parameters.restrictions = c.restrictions(*table);
            auto listener = QuicListener::make(context.get_executor(), parameters);
            std::vector<std::shared_ptr<QuicConnection>> connections;
            auto run = Task<void>::start(
                context,
                listener->run(
                    [&connections](std::shared_ptr<QuicConnection> connection) -> asio::awaitable<void> {
                        connection->start();
                        connections.push_back(connection);
                        // The handler is not a coroutine, so start and push_back run at once; it
                        // returns an already finished awaitable, and the vector keeps each
                        // connection alive.
                        return []() -> asio::awaitable<void> { co_return; }();
                    }));
            portPromise.set_value(*listener->port());
            // Running in 20 ms slices lets the stop flag be seen between them; restart clears the
            // stopped state that run_for leaves when it runs out of work.
            while (!stop) {
                context.run_for(20ms);
                context.restart();
            }
            // Teardown cancels connections, then listener, then task, and polls once more so their
            // completions run on this thread.
            for (auto& connection : connections) {
                connection->cancel();
            }
            listener->cancel();
            run.cancel();
            context.restart();
            context.poll();
        });
        // Blocks until the server thread has a bound port.
        const auto port = portPromise.get_future().get();
        EXPECT_EQ(handshakeSucceeds(*net.peer, "169.254.81.1", port, certificate), c.overWired);
        EXPECT_EQ(handshakeSucceeds(*net.peer, "169.254.82.1", port, certificate), c.overPeerToPeer);
        // Stopping and joining before the next case frees the listener and its thread.
        stop = true;
        server.join();
    }
}

// The host's connection follows the interface its client came in on: when that link goes down the
// connection waits (ENETDOWN) and its path is unsatisfied; when it comes back, both recover.
TEST(QuicInterfaceRestrictionTest, ConnectionWaitsWhileItsInterfaceIsDownAndRecovers) {
    TwoNamespaces net;
    if (!net.build()) {
        GTEST_SKIP() << "skipped: " << net.whyNot;
    }
    // Everything runs on one thread inside the host's namespace; only the client's socket is made
    // inside the peer's.
    std::thread([&] {
        // Entering the host namespace first means the listener and everything created later on
        // this thread live there, except what runInside creates.
        net.host->enter();
        const auto certificate = makeCertificate();
        asio::io_context context;
        auto parameters = ListenerParameters{};
        parameters.quic = testOptions();
        parameters.identity = TlsIdentity::make(certificate.der, certificate.keyDer);
        // Allowing peer-to-peer keeps both links admissible, so the wired link is not ruled out by
        // the restrictions.
        parameters.restrictions.peerToPeerIncluded = true;
        auto listener = QuicListener::make(context.get_executor(), parameters);
        std::shared_ptr<QuicConnection> server;
        std::vector<NetPath> paths;
        auto run = Task<void>::start(
            context, listener->run([&](std::shared_ptr<QuicConnection> connection) -> asio::awaitable<void> {
                // The path callback is set before start so the first path report is not missed.
                connection->onPathUpdate([&paths](const NetPath& path) { paths.push_back(path); });
                connection->start();
                server = connection;
                return []() -> asio::awaitable<void> { co_return; }();
            }));
        const auto port = *listener->port();
        // Only the client's socket is made inside the peer namespace; the client then runs on this
        // thread's context.
        auto client = net.peer->runInside([&] {
            ClientParameters client;
            client.quic = testOptions();
            client.verifyPeer = pinCertificateSha256(certificate.sha256);
            return QuicConnection::connect(
                context.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("169.254.81.1"), port),
                client);
        });
        client->start();
        using Kind = QuicConnection::State::Kind;
        ASSERT_TRUE(runUntil(context, [&] { return server && server->state().kind == Kind::ready; }));
        ASSERT_TRUE(runUntil(context, [&] { return !paths.empty(); }));
        EXPECT_EQ(paths.back().status, NetPath::Status::satisfied);
        ASSERT_EQ(paths.back().availableInterfaces.size(), 1u);
        EXPECT_EQ(paths.back().availableInterfaces[0].name, "eth-a");

        // The state changes during interfacesChanged itself, so it is checked right after the
        // call, while the path update comes through the loop.
        ASSERT_TRUE(net.host->ip("link set eth-a down"));
        listener->interfacesChanged();
        EXPECT_EQ(server->state().kind, Kind::waiting);
        ASSERT_TRUE(server->state().error);
        EXPECT_TRUE(server->state().error->isPosix(ENETDOWN));
        ASSERT_TRUE(runUntil(context, [&] { return paths.back().status == NetPath::Status::unsatisfied; }));

        ASSERT_TRUE(net.host->ip("link set eth-a up"));
        // The link reports itself running once its peer end sees it again.
        ASSERT_TRUE(runUntil(context, [&] {
            // The link comes back up later, so interfaces are re-read on each turn of the loop
            // until the connection is ready.
            listener->interfacesChanged();
            return server->state().kind == Kind::ready;
        }));
        ASSERT_TRUE(runUntil(context, [&] { return paths.back().status == NetPath::Status::satisfied; }));
        // ready() completing confirms the recovered connection reports ready to its awaiters too.
        auto ready = spawn(context, server->ready());
        ASSERT_TRUE(runUntil(context, [&] { return ready->done; }));

        // Teardown ends the connections, then the listener and its task, and polls so their
        // completions run before the context goes away.
        client->cancel();
        server->cancel();
        listener->cancel();
        run.cancel();
        context.restart();
        context.poll();
    }).join();
}

}  // namespace
}  // namespace platform
