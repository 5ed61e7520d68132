// What a host holds for each handshake it keeps waiting, in heap bytes: a handshake that stalled
// after its client proved its address (the client answers the Retry and then hears nothing), and a
// connection its handler has not started yet. Each client is gone before the heap is measured, so
// its growth is the host's alone. The host's handshake pool sizes itself by the first figure.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <vector>

#include "bench/QuicLoopbackSupport.hpp"
#include "tests/platform/quic/RawClient.hpp"

namespace {

using namespace platform;

constexpr int handshakesPerRun = 64;

// The transport parameters of the host's direct listener.
QuicOptions hostOptions() {
    QuicOptions options;
    options.alpn = {"brivon"};
    options.initialMaxBidirectionalStreams = 10;
    options.initialMaxUnidirectionalStreams = 10;
    options.initialMaxData = 10 * 65'536;
    options.initialMaxStreamDataBidirectionalLocal = 65'536;
    options.initialMaxStreamDataBidirectionalRemote = 65'536;
    options.initialMaxStreamDataUnidirectional = 65'536;
    options.maxDatagramFrameSize = 1'200;
    return options;
}

std::size_t heapInUse() {
    return mallinfo2().uordblks;
}

// A listener that makes every newcomer prove its address and keeps what it accepts: started, or
// unstarted with its handler waiting.
struct Host {
    asio::io_context context;
    testing::Certificate certificate = testing::makeCertificate();
    std::shared_ptr<QuicListener> listener;
    Task<void> accepting;
    std::vector<std::shared_ptr<QuicConnection>> held;
    asio::ip::udp::socket clients{context, asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0)};

    explicit Host(bool start) {
        auto parameters = bench::loopbackListenerParameters(hostOptions(), certificate);
        parameters.addressValidation = AddressValidation::always;
        listener = QuicListener::make(context.get_executor(), std::move(parameters));
        accepting = Task<void>::start(
            context, listener->run([this, start](std::shared_ptr<QuicConnection> connection) {
                return keep(std::move(connection), start);
            }));
        clients.non_blocking(true);
    }
    ~Host() {
        for (const auto& connection : held) {
            connection->cancel();
        }
        listener->cancel();
        accepting.cancel();
        context.restart();
        context.poll();
    }

    asio::awaitable<void> keep(std::shared_ptr<QuicConnection> connection, bool start) {
        held.push_back(connection);
        if (start) {
            connection->start();
            co_return;
        }
        asio::steady_timer wait(context, std::chrono::hours(1));
        co_await wait.async_wait(asio::use_awaitable);
    }

    // Begins `count` stalled handshakes and lets the host answer them all.
    void stall(int count) {
        const asio::ip::udp::endpoint host(asio::ip::address_v6::loopback(), *listener->port());
        const std::size_t before = held.size();
        for (int i = 0; i < count; ++i) {
            proveAddress(host);
        }
        bench::runUntil(context, [&] { return held.size() == before + static_cast<std::size_t>(count); });
        const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        while (std::chrono::steady_clock::now() < settle) {
            context.restart();
            context.run_for(std::chrono::milliseconds(5));
        }
        drain();
    }

    // One client's first Initial, and its second one with the token of the Retry that answers it.
    void proveAddress(const asio::ip::udp::endpoint& host) {
        testing::RawClient client(clients.local_endpoint(), host);
        clients.send_to(asio::buffer(client.write()), host);
        std::array<std::uint8_t, 2'048> answer{};
        bool retried = false;
        bench::runUntil(
            context,
            [&] {
                std::error_code error;
                const std::size_t length = retried ? 0 : clients.receive(asio::buffer(answer), 0, error);
                retried = retried || (!error && length > 0 && (answer[0] & 0xf0) == 0xf0 &&
                                      client.read({answer.data(), length}) == 0);
                return retried;
            },
            "the host sent no Retry");
        clients.send_to(asio::buffer(client.write()), host);
    }

    void drain() {
        std::array<std::uint8_t, 2'048> sink{};
        std::error_code error;
        while (clients.receive(asio::buffer(sink), 0, error) > 0) {
        }
    }
};

void measure(benchmark::State& state, bool start) {
    Host host(start);
    host.stall(1);  // the first one also sets up what the process shares (buffers, library state)
    malloc_trim(0);
    double bytes = 0;
    for (auto _ : state) {
        const std::size_t before = heapInUse();
        host.stall(handshakesPerRun);
        bytes = (static_cast<double>(heapInUse()) - static_cast<double>(before)) / handshakesPerRun;
    }
    state.counters["heapBytesEach"] = bytes;
}

void StalledHandshakeHeap(benchmark::State& state) {
    measure(state, true);
}
void UnstartedConnectionHeap(benchmark::State& state) {
    measure(state, false);
}

BENCHMARK(StalledHandshakeHeap)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(UnstartedConnectionHeap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
