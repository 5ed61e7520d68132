// Control messages per second through the interactive connection's send queue, and the latency of
// one pointer move from submission to its decoding at the peer, over one loopback QUIC stream. The
// sending side is an interactive connection in the client role (the role that sends input); the
// peer is a host handshake and interactive session read in a coroutine; both in this process on
// one thread.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "kestrand/quic-session/QUICInteractiveConnection.hpp"
#include "kestrand/quic-transport/QUICNativeConnection.hpp"
#include "platform/async/Task.hpp"
#include "platform/quic/QuicConnection.hpp"
#include "platform/quic/QuicListener.hpp"
#include "platform/quic/TlsIdentity.hpp"
#include "tests/olvista/quic-session/QUICHandshakeRun.hpp"
#include "tests/platform/quic/TestCertificate.hpp"

namespace {

using namespace platform;
using kestrand::QUICInteractiveConnection;
using kestrand::SessionByteTransport;
using Clock = std::chrono::steady_clock;

// Drives the context one handler at a time, each wait capped at 20 ms, until `done` holds or 30
// seconds pass. It checks `done` once more after the loop and throws if it is still false, so a
// stalled loopback fails the benchmark instead of hanging it.
template <class Done>
void runUntil(asio::io_context& context, Done done) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!done() && Clock::now() < deadline) {
        // When run_one_for runs out of work it leaves the context stopped, and later run calls
        // return at once until it is restarted.
        context.restart();
        context.run_one_for(std::chrono::milliseconds(20));
    }
    if (!done()) {
        throw std::runtime_error("loopback benchmark stalled");
    }
}

// Adapts the stream's awaitable send to the transport's callback form. Success reports nullopt, a
// NetError is passed through as it is, and any other exception becomes a posix EIO error.
asio::awaitable<void> sendOn(std::shared_ptr<QuicStream> stream, std::vector<std::uint8_t> bytes,
                             SessionByteTransport::SendCompletion completion) {
    try {
        co_await stream->send(std::move(bytes), false);
        completion(std::nullopt);
    } catch (const NetError& error) {
        completion(error);
    } catch (...) {
        completion(NetError(NetError::Domain::posix, EIO));
    }
}

// Asks for between 1 and 65,536 bytes. It hands over the bytes and whether the stream has ended,
// or no bytes and the error, with NetError mapped the same way as in sendOn.
asio::awaitable<void> receiveOn(std::shared_ptr<QuicStream> stream,
                                SessionByteTransport::ReceiveCompletion completion) {
    try {
        auto chunk = co_await stream->receive(1, 65'536);
        completion(std::move(chunk.bytes), chunk.isComplete, std::nullopt);
    } catch (const NetError& error) {
        completion(std::nullopt, false, error);
    } catch (...) {
        completion(std::nullopt, false, NetError(NetError::Domain::posix, EIO));
    }
}

// The client's stream as the interactive connection's byte transport.
std::shared_ptr<SessionByteTransport> transportOver(asio::io_context& context,
                                                    std::shared_ptr<QuicStream> stream) {
    // The connection installs its state handler through setStateHandler, and start later reads it.
    // Both lambdas share this one heap slot so start reaches whatever handler was installed.
    auto handler = std::make_shared<SessionByteTransport::StateHandler>();
    SessionByteTransport::Implementations implementations;
    implementations.setStateHandler = [handler](SessionByteTransport::StateHandler h) {
        *handler = std::move(h);
    };
    // Path, viability and better-path handlers are dropped, so this transport never reports a path
    // change.
    implementations.setPathHandler = [](SessionByteTransport::PathHandler) {};
    implementations.setViabilityHandler = [](SessionByteTransport::BooleanHandler) {};
    implementations.setBetterPathHandler = [](SessionByteTransport::BooleanHandler) {};
    // Posts the ready state instead of calling the handler inline, so the connection sees it only
    // after start has returned, on the next turn of the context.
    implementations.start = [&context, handler] {
        asio::post(context, [handler] {
            (*handler)(SessionByteTransport::State{SessionByteTransport::State::Kind::ready, {}});
        });
    };
    // Each send and each receive becomes its own detached coroutine on the context. `context` is
    // captured by reference, so the context must outlive the transport, as Loopback's member order
    // ensures.
    implementations.send = [&context, stream](std::vector<std::uint8_t> bytes,
                                              SessionByteTransport::SendCompletion c) {
        asio::co_spawn(context, sendOn(stream, std::move(bytes), std::move(c)), asio::detached);
    };
    implementations.receive = [&context, stream](SessionByteTransport::ReceiveCompletion c) {
        asio::co_spawn(context, receiveOn(stream, std::move(c)), asio::detached);
    };
    implementations.cancel = [] {};
    // Always reports a satisfied path, which together with the accept-all pathPolicy keeps the
    // connection from rejecting the path.
    implementations.currentPath = [] {
        return std::optional<NetPath>(
            NetPath{NetPath::Status::satisfied, NetPath::UnsatisfiedReason::none, {}});
    };
    implementations.securityDescription = [] { return std::optional<std::string>(); };
    return std::make_shared<SessionByteTransport>(std::move(implementations));
}

// One input event carrying a mouse move whose first field is `x`.
olvista::QUICControlMessage pointerMove(double x) {
    return olvista::QUICControlMessage{
        olvista::ControlMessage::make<olvista::ControlMessage::Kind::inputEvent>(
            olvista::InputEvent(olvista::InputEvent::MouseMove{x, 1, {}}))};
}
// A ping carrying `identifier`, used as the message for throughput.
olvista::QUICControlMessage ping(std::uint64_t identifier) {
    return olvista::QUICControlMessage{
        olvista::ControlMessage::make<olvista::ControlMessage::Kind::ping>({identifier})};
}

// Both ends of one loopback connection on one io_context. `context` is declared first so it is
// destroyed last, after every task and stream that refers to it.
struct Loopback {
    asio::io_context context;
    testing::Certificate certificate = testing::makeCertificate();
    quictest::HandshakeRun run;
    std::shared_ptr<QuicListener> listener;
    std::shared_ptr<QuicConnection> client;
    std::shared_ptr<QuicConnection> server;
    std::shared_ptr<QuicStream> clientStream;
    Task<void> accepting;
    Task<void> peer;
    Task<void> running;
    std::shared_ptr<QUICInteractiveConnection> connection;
    std::uint64_t received = 0;
    bool peerAuthenticated = false;

    // Setup runs in order: listener, client connect, both connections ready, a stream opened by
    // the client, the host coroutine started, then the interactive connection run until both sides
    // are authenticated.
    Loopback() {
        ListenerParameters parameters;
        parameters.quic = kestrand::QUICNativeConnection::makeQUICOptions();
        parameters.identity = TlsIdentity::make(certificate.der, certificate.keyDer);
        parameters.restrictions.peerToPeerIncluded = true;
        parameters.localAddress = "::1";
        listener = QuicListener::make(context.get_executor(), parameters);
        // Each accepted connection is started and stored in `server`, and the handler returns a
        // coroutine that has already finished. A later connection would replace the earlier one.
        accepting = Task<void>::start(context, listener->run([this](std::shared_ptr<QuicConnection> c) {
            c->start();
            server = c;
            return []() -> asio::awaitable<void> { co_return; }();
        }));
        ClientParameters clientParameters;
        clientParameters.quic = kestrand::QUICNativeConnection::makeQUICOptions();
        clientParameters.verifyPeer = pinCertificateSha256(certificate.sha256);
        client = QuicConnection::connect(
            context.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("::1"), *listener->port()),
            std::move(clientParameters));
        client->start();
        runUntil(context, [&] {
            return client->state().kind == QuicConnection::State::Kind::ready && server &&
                   server->state().kind == QuicConnection::State::Kind::ready;
        });
        // The constructor cannot co_await, so the stream is opened in a task and the context is
        // driven until that task finishes.
        auto opening = Task<void>::start(context, [](Loopback* self) -> asio::awaitable<void> {
            self->clientStream = co_await self->client->openStream(true);
        }(this));
        runUntil(context, [&] { return opening.isFinished(); });
        // Started only after clientStream exists, because hostPeer begins by accepting the stream
        // on the server side.
        peer = Task<void>::start(context, hostPeer(this));

        QUICInteractiveConnection::Configuration configuration;
        configuration.transport = transportOver(context, clientStream);
        // The client-side handshake uses the same generation as `configuration.generation` below.
        configuration.handshake.emplace(quictest::HandshakeRun::makeClient(), quictest::sessionIdentifier(),
                                        quictest::HandshakeRun::clientGeneration);
        configuration.generation = quictest::HandshakeRun::clientGeneration;
        configuration.isCurrent = [] { return true; };
        configuration.credentialIsCurrent = [] { return true; };
        configuration.pathPolicy = [](const std::optional<NetPath>&) { return true; };
        configuration.onSendPressureChange = [](bool) {};
        configuration.onTerminalFailure = [](const kestrand::QUICInteractiveConnectionError&) {};
        connection = QUICInteractiveConnection::make(context.get_executor(), std::move(configuration));
        // Exceptions from run are swallowed, so the failure caused by finish in the destructor
        // does not escape the task.
        running = Task<void>::start(
            context, [](std::shared_ptr<QUICInteractiveConnection> c) -> asio::awaitable<void> {
                try {
                    co_await c->run();
                } catch (...) {
                }
            }(connection));
        // The benchmarks measure only traffic sent after authentication, so both sides must report
        // it first.
        runUntil(context, [&] {
            return connection->phase() == QUICInteractiveConnection::Phase::authenticated &&
                   peerAuthenticated;
        });
    }

    // Ends the interactive connection first, then cancels tasks and connections. The ten rounds of
    // poll let the cancellation handlers run while every member is still alive.
    ~Loopback() {
        connection->finish(kestrand::QUICInteractiveConnectionError(
            kestrand::QUICInteractiveConnectionError::Code::cancelled));
        peer.cancel();
        running.cancel();
        client->cancel();
        if (server) {
            server->cancel();
        }
        listener->cancel();
        accepting.cancel();
        for (int i = 0; i < 10; ++i) {
            context.restart();
            context.poll();
        }
    }

    // The host: its handshake over the accepted stream, approving at once, then every record read
    // and counted.
    static asio::awaitable<void> hostPeer(Loopback* self) {
        // Feeds each received chunk to the host handshake and sends back every answer it produces,
        // until it waits for local approval. Approval is then given at once.
        auto stream = co_await self->server->acceptStream();
        olvista::QUICFramedHandshake host(self->run.makeHost(), quictest::sessionIdentifier(),
                                          quictest::HandshakeRun::hostGeneration);
        (void)host.start();
        while (!host.awaitingLocalApproval()) {
            auto chunk = co_await stream->receive(1, 65'536);
            for (auto& answer : host.receiveForInteractiveSession(chunk.bytes)) {
                co_await stream->send(std::move(answer), false);
            }
        }
        auto completion = host.completeAfterLocalApproval();
        co_await stream->send(std::move(completion), false);
        host.hostCompletionDidSend(quictest::HandshakeRun::hostGeneration);
        auto session = host.takeInteractiveSessionAfterAdmission(quictest::HandshakeRun::hostGeneration);
        self->peerAuthenticated = true;
        // One chunk can hold several records or only part of one. session.receive consumes bytes
        // from `offset` onward, and every decoded message adds one to `received`.
        for (;;) {
            auto chunk = co_await stream->receive(1, 65'536);
            std::int64_t offset = 0;
            while (offset < static_cast<std::int64_t>(chunk.bytes.size())) {
                auto result = session.receive(chunk.bytes, offset, quictest::HandshakeRun::hostGeneration);
                offset += result.consumedByteCount;
                if (result.message) {
                    ++self->received;
                }
            }
            // Ends only when the client finishes its side of the stream.
            if (chunk.isComplete) {
                co_return;
            }
        }
    }
};

// Submits one ping per call and awaits each call before the next, so `count` pings take `count`
// submissions.
asio::awaitable<void> submitAll(std::shared_ptr<QUICInteractiveConnection> connection, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        std::vector<olvista::QUICControlMessage> messages{ping(i)};
        co_await connection->submit(std::move(messages), false);
    }
}

asio::awaitable<void> submitOne(std::shared_ptr<QUICInteractiveConnection> connection,
                                olvista::QUICControlMessage message) {
    std::vector<olvista::QUICControlMessage> messages{std::move(message)};
    co_await connection->submit(std::move(messages), false);
}

void BM_ControlMessagesPerSecond(benchmark::State& state) {
    Loopback loopback;
    const auto batch = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        // The target is taken before submitting, so an iteration ends only when this batch has
        // arrived. For example, 1,000 already received and a batch of 1,000 gives a target of
        // 2,000.
        const std::uint64_t target = loopback.received + batch;
        auto submitting = Task<void>::start(loopback.context, submitAll(loopback.connection, batch));
        // One runUntil drives both the submitting task and the host's reading coroutine.
        runUntil(loopback.context, [&] { return loopback.received >= target; });
    }
    // Items are iterations times the batch size; for example, 5 iterations of 1,000 give 5,000.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ControlMessagesPerSecond)->Arg(1'000)->Unit(benchmark::kMillisecond);

// Times one submitted pointer move until the host has decoded it. `x` goes 1, 2, 3 and so on, so
// each move carries a different value.
void BM_PointerMoveLatency(benchmark::State& state) {
    Loopback loopback;
    double x = 0;
    for (auto _ : state) {
        const std::uint64_t target = loopback.received + 1;
        auto submitting =
            Task<void>::start(loopback.context, submitOne(loopback.connection, pointerMove(x += 1)));
        // Unlike runUntil, this loop has no deadline and reads no clock.
        while (loopback.received < target) {
            loopback.context.restart();
            loopback.context.run_one_for(std::chrono::milliseconds(20));
        }
    }
}
BENCHMARK(BM_PointerMoveLatency)->Unit(benchmark::kMicrosecond);

}  // namespace
