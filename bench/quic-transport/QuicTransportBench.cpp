// Stream throughput and datagram rate of the host's QUIC transport (the interactive stream's session
// byte transport, and the datagram send turn), each beside the raw platform QUIC figure measured the
// same way in the same run: host and client in this process on one thread, host sending.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "bench/QuicAdmissionSupport.hpp"
#include "bench/QuicLoopbackSupport.hpp"
#include "kestrand/quic-transport/QUICNativeConnection.hpp"
#include "platform/async/Task.hpp"
#include "platform/async/Waiter.hpp"
#include "platform/quic/QuicConnection.hpp"
#include "platform/quic/QuicListener.hpp"
#include "platform/quic/TlsIdentity.hpp"
#include "tests/platform/quic/TestCertificate.hpp"

namespace {

using namespace platform;
using bench::runUntil;
using kestrand::QUICNativeConnection;
using kestrand::SessionByteTransport;

// Both the raw writer and ByteTransportSender send in chunks of this size, so the two throughput
// figures compare the same chunking.
constexpr std::size_t chunkByteCount = 64 * 1024;

ClientParameters clientParameters(const testing::Certificate& certificate) {
    return bench::pinnedClientParameters(QUICNativeConnection::makeQUICOptions(), certificate);
}

// Accumulates into the caller's `received`, which must outlive the task. It stops once `total`
// bytes arrive or the stream ends, whichever comes first.
asio::awaitable<void> readExactly(std::shared_ptr<QuicStream> stream, std::size_t total,
                                  std::size_t& received) {
    while (received < total) {
        auto chunk = co_await stream->receive(1, 1 << 20);
        received += chunk.bytes.size();
        if (chunk.isComplete) {
            co_return;
        }
    }
}

// Never returns on its own; measureDatagrams ends it by cancelling its task.
asio::awaitable<void> countDatagrams(std::shared_ptr<QuicConnection> connection, int& count) {
    for (;;) {
        co_await connection->datagrams().receive();
        ++count;
    }
}

// The raw platform: a listener whose connection the benchmark drives directly.
struct RawLoopback {
    asio::io_context context;
    testing::Certificate certificate = testing::makeCertificate();
    std::shared_ptr<QuicListener> listener;
    std::shared_ptr<QuicConnection> client;
    std::shared_ptr<QuicConnection> server;
    std::shared_ptr<QuicStream> serverStream;
    std::shared_ptr<QuicStream> clientStream;
    Task<void> accepting;

    // The client sends one byte before the server accepts the stream. The server reads that byte
    // back, so the stream afterwards carries only benchmark data.
    RawLoopback() {
        bench::connectRawPair(*this, QUICNativeConnection::makeQUICOptions(), certificate);
        // A client-opened bidirectional stream, as the interactive stream is.
        auto opening = Task<void>::start(context, [](RawLoopback* self) -> asio::awaitable<void> {
            self->clientStream = co_await self->client->openStream(true);
            std::vector<std::uint8_t> first{1};
            co_await self->clientStream->send(std::move(first), false);
            self->serverStream = co_await self->server->acceptStream();
            co_await self->serverStream->receive(1, 1);
        }(this));
        runUntil(context, [&] { return opening.isFinished(); });
    }
    // Cancels the connections and the listener, then polls once so their handlers run before the
    // context is destroyed.
    ~RawLoopback() {
        client->cancel();
        server->cancel();
        listener->cancel();
        accepting.cancel();
        context.restart();
        context.poll();
    }
};

// The host's transport: the listener runner, a direct admission and an interactive stream, with the
// session marked authenticated as its handshake would leave it.
struct TransportLoopback {
    asio::io_context context;
    testing::Certificate certificate = testing::makeCertificate();
    std::optional<std::uint16_t> port;
    std::shared_ptr<QuicConnection> client;
    std::shared_ptr<QuicStream> clientStream;
    std::shared_ptr<QUICNativeConnection> native;
    std::shared_ptr<SessionByteTransport> transport;
    // hold() waits on this, which keeps the interactive session open until the destructor resumes
    // it.
    std::shared_ptr<Waiter<void>> sessionEnd = Waiter<void>::make();
    Task<void> listening;
    olvista::UUID session{};

    TransportLoopback() {
        // Every byte of the session identifier is 0x42. The client sends this identifier in its
        // admission, and grant returns the same one.
        session.bytes.fill(0x42);
        kestrand::QUICNativeListenerParameters parameters;
        parameters.port = [this](std::optional<std::uint16_t> value) { port = value; };
        parameters.handler = [this](std::shared_ptr<QUICNativeConnection> connection) {
            return serve(connection);
        };
        parameters.identity = TlsIdentity::make(certificate.der, certificate.keyDer);
        parameters.peerToPeerIncluded = true;
        parameters.isCurrent = [] { return true; };
        parameters.pathPolicy = [](const NetPath&) { return true; };
        parameters.localAddress = "::1";
        listening = Task<void>::start(context, kestrand::runQUICNativeListener(std::move(parameters)));
        runUntil(context, [&] { return port.has_value(); });
        client = QuicConnection::connect(context.get_executor(),
                                         asio::ip::udp::endpoint(asio::ip::make_address("::1"), *port),
                                         clientParameters(certificate));
        client->start();
        auto opening = Task<void>::start(context, open(this));
        // Waits for both ends: the client's admitted stream, and `transport`, which hold sets only
        // after the stream header has been read.
        runUntil(context, [&] { return opening.isFinished() && transport; });
    }

    static asio::awaitable<void> open(TransportLoopback* self) {
        self->clientStream = co_await bench::openAdmittedInteractiveStream(self->client, self->session);
    }

    // Stores the connection for the datagram benchmark. Every admission request is granted, and
    // the interactive stream is handed to hold.
    asio::awaitable<void> serve(std::shared_ptr<QUICNativeConnection> connection) {
        native = connection;
        QUICNativeConnection::AdmissionAnswer answer = [this](kestrand::QUICDirectAdmissionPrefix,
                                                              const SecureBytes&) { return grant(); };
        QUICNativeConnection::InteractiveHandler onInteractive =
            [this](olvista::UUID, std::shared_ptr<SessionByteTransport> interactive) {
                return hold(interactive);
            };
        auto serving = connection->waitForFirstStream(std::move(answer), std::move(onInteractive));
        co_await std::move(serving);
    }

    asio::awaitable<std::optional<kestrand::QUICDirectAdmissionReply>> grant() {
        co_return kestrand::QUICDirectAdmissionReply{{1}, session};
    }

    asio::awaitable<void> hold(std::shared_ptr<SessionByteTransport> interactive) {
        native->state()->markAuthenticated();
        interactive->start();
        // The first receive gives back the stream header the connection read.
        auto waiter = Waiter<void>::make();
        // The completion ignores the header bytes and only wakes the waiter. After this, each
        // receive on the transport returns stream data.
        interactive->receive([waiter](auto, bool, auto) { waiter->resume(); });
        co_await waiter->wait();
        transport = interactive;
        co_await sessionEnd->wait();
    }

    // Resumes sessionEnd first so hold can return, then cancels. Fifty rounds of poll let the
    // listener and session tear down before the members go away.
    ~TransportLoopback() {
        sessionEnd->resume();
        client->cancel();
        listening.cancel();
        for (int i = 0; i < 50; ++i) {
            context.restart();
            context.poll();
        }
    }
};

// Sends `total` bytes through the byte transport, one chunk in flight at a time.
struct ByteTransportSender : std::enable_shared_from_this<ByteTransportSender> {
    std::shared_ptr<SessionByteTransport> transport;
    std::size_t remaining = 0;
    bool failed = false;
    bool done = false;

    // Sends the next chunk only from the previous send's completion, so one chunk is in flight at
    // a time. The captured shared_from_this keeps the sender alive while a send is pending, so it
    // must already be owned by a shared_ptr. For example, 32 MiB in 64 KiB chunks takes 512 sends.
    void next() {
        if (remaining == 0) {
            done = true;
            return;
        }
        // The last chunk is shortened to what remains.
        const std::size_t n = std::min(chunkByteCount, remaining);
        remaining -= n;
        transport->send(std::vector<std::uint8_t>(n, 0x5a),
                        [self = shared_from_this()](std::optional<NetError> error) {
                            // A failed send marks the sender done as well, so the caller's
                            // runUntil stops waiting.
                            if (error) {
                                self->failed = true;
                                self->done = true;
                                return;
                            }
                            self->next();
                        });
    }
};

void reportThroughput(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The server stream writes and the client stream reads. Argument 32 gives 32 << 20 = 33,554,432
// bytes per iteration.
void RawStreamThroughput(benchmark::State& state) {
    RawLoopback loopback;
    const std::size_t perIteration = static_cast<std::size_t>(state.range(0)) << 20;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::size_t received = 0;
        auto reader =
            Task<void>::start(loopback.context, readExactly(loopback.clientStream, perIteration, received));
        auto writer = Task<void>::start(
            loopback.context,
            [](std::shared_ptr<QuicStream> stream, std::size_t total) -> asio::awaitable<void> {
                for (std::size_t sent = 0; sent < total; sent += chunkByteCount) {
                    co_await stream->send(std::vector<std::uint8_t>(chunkByteCount, 0x5a), false);
                }
            }(loopback.serverStream, perIteration));
        runUntil(loopback.context, [&] { return reader.isFinished() && writer.isFinished(); });
        // Throughput counts the bytes the reader received, not the bytes sent.
        bytes += received;
    }
    reportThroughput(state, bytes);
}
BENCHMARK(RawStreamThroughput)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

void TransportStreamThroughput(benchmark::State& state) {
    TransportLoopback loopback;
    const std::size_t perIteration = static_cast<std::size_t>(state.range(0)) << 20;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::size_t received = 0;
        auto reader =
            Task<void>::start(loopback.context, readExactly(loopback.clientStream, perIteration, received));
        auto sender = std::make_shared<ByteTransportSender>();
        sender->transport = loopback.transport;
        sender->remaining = perIteration;
        sender->next();
        runUntil(loopback.context, [&] { return reader.isFinished() && sender->done; });
        // Stops the run at the first failure and reports only the bytes of earlier iterations.
        if (sender->failed) {
            state.SkipWithError("the byte transport failed");
            break;
        }
        bytes += received;
    }
    reportThroughput(state, bytes);
}
BENCHMARK(TransportStreamThroughput)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

template <class Send>
void measureDatagrams(benchmark::State& state, asio::io_context& context,
                      std::shared_ptr<QuicConnection> receiver, Send send) {
    // The reader starts before the writer, so no datagram arrives unobserved.
    const int perIteration = static_cast<int>(state.range(0));
    std::int64_t sentTotal = 0;
    std::int64_t receivedTotal = 0;
    for (auto _ : state) {
        int received = 0;
        auto reader = Task<void>::start(context, countDatagrams(receiver, received));
        auto writer = Task<void>::start(context, send(perIteration));
        runUntil(context, [&] { return writer.isFinished(); });
        // After the last send, it waits up to 200 ms for datagrams still in flight. Whatever has
        // not arrived by then counts as lost.
        const auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (received < perIteration && std::chrono::steady_clock::now() < grace) {
            context.restart();
            context.run_one_for(std::chrono::milliseconds(10));
        }
        // Cancelling the reader and polling lets its cancellation finish before the local
        // `received` goes out of scope.
        reader.cancel();
        context.restart();
        context.poll();
        sentTotal += perIteration;
        receivedTotal += received;
    }
    state.SetItemsProcessed(sentTotal);
    // Lost is the total sent minus the total received across all iterations; for example, 40,000
    // sent and 39,990 received gives 10.
    state.counters["lost"] = static_cast<double>(sentTotal - receivedTotal);
}

void RawDatagramRate(benchmark::State& state) {
    RawLoopback loopback;
    auto server = loopback.server;
    // The payload is the platform's maximum datagram payload, capped at 1,200 bytes.
    const std::size_t size = std::min<std::size_t>(server->datagrams().maximumPayloadSize(), 1'200);
    state.counters["datagram_bytes"] = static_cast<double>(size);
    measureDatagrams(state, loopback.context, loopback.client,
                     [server, size](int count) -> asio::awaitable<void> {
                         for (int i = 0; i < count; ++i) {
                             co_await server->datagrams().send(std::vector<std::uint8_t>(size, 0x33));
                         }
                     });
}
BENCHMARK(RawDatagramRate)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void TransportDatagramRate(benchmark::State& state) {
    TransportLoopback loopback;
    auto native = loopback.native;
    std::size_t size = 0;
    auto sizing = Task<void>::start(
        loopback.context,
        [](std::shared_ptr<QUICNativeConnection> native, std::size_t& size) -> asio::awaitable<void> {
            // The size comes from the host's own connection, so it may differ from the raw figure;
            // both sizes are reported under datagram_bytes.
            size = co_await native->maximumDatagramByteCount();
        }(native, size));
    runUntil(loopback.context, [&] { return sizing.isFinished(); });
    state.counters["datagram_bytes"] = static_cast<double>(size);
    measureDatagrams(state, loopback.context, loopback.client,
                     [native, size](int count) -> asio::awaitable<void> {
                         for (int i = 0; i < count; ++i) {
                             co_await native->sendDatagram(std::vector<std::uint8_t>(size, 0x33));
                         }
                     });
}
BENCHMARK(TransportDatagramRate)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
