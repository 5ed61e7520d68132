// Loopback throughput of one QUIC connection, client and host in this process on one thread, so the
// CPU figures cover both ends together. Each benchmark first measures plain UDP in the same way
// (1,200-byte packets, one sendmsg and one recvmsg each, both sockets on this thread) and reports
// its own rate as a ratio of that baseline, which moves with the machine's load as ours does.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>

#include "bench/QuicLoopbackSupport.hpp"
#include "platform/async/Task.hpp"
#include "platform/quic/QuicConnection.hpp"
#include "platform/quic/QuicListener.hpp"
#include "platform/quic/TlsIdentity.hpp"
#include "tests/platform/quic/TestCertificate.hpp"

namespace {

using namespace platform;

// User plus system time of the whole process, which holds both ends, so a difference over a loop
// covers client and host together. Seconds and microseconds are summed apart: 1 s 600,000 µs user
// and 0 s 500,000 µs system give 1 + 1.1 = 2.1.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// All zero until measureRawUdp fills it; cpuSecondsPerGiB stays 0 when nothing arrived.
struct RawUdpBaseline {
    double packetsPerSecond = 0;
    double bytesPerSecond = 0;
    double cpuSecondsPerGiB = 0;
};

// Plain UDP on ::1 for about 200 ms: bursts of 32 packets of 1,200 bytes, each sent with its own
// sendmsg and received with its own recvmsg.
RawUdpBaseline measureRawUdp() {
    constexpr std::size_t packetSize = 1'200;
    constexpr int burst = 32;
    // The receiver binds ::1 with port 0 so the kernel picks a free port; getsockname writes that
    // port back into address, which then serves as the send destination.
    const int sender = ::socket(AF_INET6, SOCK_DGRAM, 0);
    const int receiver = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (sender < 0 || receiver < 0 || ::bind(receiver, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("raw UDP baseline: no socket");
    }
    std::vector<std::uint8_t> out(packetSize, 0x44);
    std::vector<std::uint8_t> in(2048);
    std::int64_t received = 0;
    const double cpuStart = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::milliseconds(200);
    // Each round sends 32 packets, then tries 32 reads; a packet that never arrives only leaves
    // one read empty, so `received` counts packets actually read, not packets sent.
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < burst; ++i) {
            iovec iov{out.data(), out.size()};
            msghdr message{};
            message.msg_name = &address;
            message.msg_namelen = length;
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            ::sendmsg(sender, &message, 0);
        }
        for (int i = 0; i < burst; ++i) {
            iovec iov{in.data(), in.size()};
            msghdr message{};
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            // MSG_DONTWAIT makes a missing packet return at once instead of stalling the loop past
            // its 200 ms.
            if (::recvmsg(receiver, &message, MSG_DONTWAIT) > 0) {
                ++received;
            }
        }
    }
    // Measured after the loop, so a last round that runs past the deadline is still in the rate.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuStart;
    ::close(sender);
    ::close(receiver);
    RawUdpBaseline baseline;
    baseline.packetsPerSecond = static_cast<double>(received) / seconds;
    baseline.bytesPerSecond = baseline.packetsPerSecond * packetSize;
    const double bytes = static_cast<double>(received) * packetSize;
    // 1 << 30 bytes is one GiB: 1,000,000 packets × 1,200 bytes is 1.2e9 bytes, about 1.118 GiB,
    // so 0.5 CPU seconds gives about 0.447 s per GiB.
    baseline.cpuSecondsPerGiB = bytes > 0 ? cpu / (bytes / (1u << 30)) : 0;
    return baseline;
}

// Transport settings both ends use: the connection window of 655,360 bytes is ten stream windows
// of 65,536, and datagram frames match the baseline's 1,200-byte packets.
QuicOptions options() {
    QuicOptions o;
    o.alpn = {"brivon"};
    o.initialMaxBidirectionalStreams = 10;
    o.initialMaxUnidirectionalStreams = 10;
    o.initialMaxData = 655'360;
    o.initialMaxStreamDataBidirectionalLocal = 65'536;
    o.initialMaxStreamDataBidirectionalRemote = 65'536;
    o.initialMaxStreamDataUnidirectional = 65'536;
    o.maxDatagramFrameSize = 1'200;
    o.idleTimeout = std::chrono::seconds(10);
    return o;
}

// A connected pair on ::1 driven by one io_context.
struct Loopback {
    asio::io_context context;
    std::shared_ptr<QuicListener> listener;
    std::shared_ptr<QuicConnection> client;
    std::shared_ptr<QuicConnection> server;
    Task<void> accepting;

    Loopback() {
        const auto certificate = testing::makeCertificate();
        bench::connectRawPair(*this, options(), certificate);
    }
    // Cancels every part (the server may be null), then restarts the context, since a finished run
    // leaves it stopped and poll would do nothing, and polls once so the cancellations' handlers
    // run while all members still exist.
    ~Loopback() {
        client->cancel();
        if (server) {
            server->cancel();
        }
        listener->cancel();
        accepting.cancel();
        context.restart();
        context.poll();
    }
    template <class Done>
    void runUntil(Done done) {
        bench::runUntil(context, std::move(done));
    }
};

// Sends `total` in pieces of at most `chunk`, awaiting each, and marks only the last as the
// stream's end: 32 MiB in 64 KiB pieces is 512 sends, the 512th with true.
asio::awaitable<void> sendBytes(std::shared_ptr<QuicStream> stream, std::size_t total, std::size_t chunk) {
    std::size_t sent = 0;
    while (sent < total) {
        const std::size_t n = std::min(chunk, total - sent);
        co_await stream->send(std::vector<std::uint8_t>(n, 0x5a), sent + n == total);
        sent += n;
    }
}

// Takes the first stream the peer opens and adds chunk sizes into `received` until a chunk is
// marked complete; `received` lives in the caller, which must keep it until the task finishes.
asio::awaitable<void> receiveAll(std::shared_ptr<QuicConnection> connection, std::size_t& received) {
    auto stream = co_await connection->acceptStream();
    for (;;) {
        auto chunk = co_await stream->receive(1, 1 << 20);
        received += chunk.bytes.size();
        if (chunk.isComplete) {
            co_return;
        }
    }
}

// state.range(0) is MiB per iteration: 32 << 20 is 33,554,432 bytes. Each iteration opens a fresh
// stream, runs reader and writer on the one context until both finish, and skips the run if the
// count differs.
void StreamThroughput(benchmark::State& state) {
    const auto baseline = measureRawUdp();
    Loopback loopback;
    // Timing starts after the handshake, so the ratio covers only data transfer.
    const auto started = std::chrono::steady_clock::now();
    const std::size_t perIteration = static_cast<std::size_t>(state.range(0)) << 20;
    std::size_t bytes = 0;
    const double cpuStart = cpuSeconds();
    for (auto _ : state) {
        std::size_t received = 0;
        auto reader = Task<void>::start(loopback.context, receiveAll(loopback.server, received));
        auto writer = Task<void>::start(
            loopback.context,
            [](std::shared_ptr<QuicConnection> c, std::size_t total) -> asio::awaitable<void> {
                auto stream = co_await c->openStream(false);
                co_await sendBytes(stream, total, 64 * 1024);
            }(loopback.client, perIteration));
        loopback.runUntil([&] { return reader.isFinished() && writer.isFinished(); });
        if (received != perIteration) {
            state.SkipWithError("stream lost bytes");
            break;
        }
        bytes += received;
    }
    const double cpu = cpuSeconds() - cpuStart;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["cpu_s_per_GiB"] = bytes > 0 ? cpu / (static_cast<double>(bytes) / (1u << 30)) : 0;
    state.counters["raw_udp_bytes_per_second"] = baseline.bytesPerSecond;
    state.counters["raw_udp_cpu_s_per_GiB"] = baseline.cpuSecondsPerGiB;
    // 3.2e9 bytes over 4 s is 8e8 B/s; against a baseline of 1.6e9 B/s that reports 0.5.
    state.counters["bytes_ratio_to_raw_udp"] = static_cast<double>(bytes) / seconds / baseline.bytesPerSecond;
}
BENCHMARK(StreamThroughput)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

void DatagramRate(benchmark::State& state) {
    const auto baseline = measureRawUdp();
    Loopback loopback;
    const auto started = std::chrono::steady_clock::now();
    const int perIteration = static_cast<int>(state.range(0));
    // Each datagram is as large as the client's datagram channel allows.
    const std::size_t size = loopback.client->datagrams().maximumPayloadSize();
    std::int64_t sentTotal = 0;
    std::int64_t receivedTotal = 0;
    const double cpuStart = cpuSeconds();
    for (auto _ : state) {
        int received = 0;
        auto reader = Task<void>::start(
            loopback.context,
            [](std::shared_ptr<QuicConnection> c, int& count, int expected) -> asio::awaitable<void> {
                while (count < expected) {
                    co_await c->datagrams().receive();
                    ++count;
                }
            }(loopback.server, received, perIteration));
        auto writer = Task<void>::start(
            loopback.context,
            [](std::shared_ptr<QuicConnection> c, int count, std::size_t size) -> asio::awaitable<void> {
                for (int i = 0; i < count; ++i) {
                    co_await c->datagrams().send(std::vector<std::uint8_t>(size, 0x33));
                }
            }(loopback.client, perIteration, size));
        // Datagrams may be lost: once the writer is done, stop waiting when nothing more arrives.
        loopback.runUntil([&] { return writer.isFinished(); });
        // Runs the context in 5 ms slices while each slice brings at least one datagram; -1 makes
        // the first slice always run. With 19,990 received when the writer ends, a slice reaching
        // 19,995 and then one adding none stops at 19,995.
        int before = -1;
        while (!reader.isFinished() && received != before) {
            before = received;
            loopback.context.restart();
            loopback.context.run_for(std::chrono::milliseconds(5));
        }
        // The reader may still wait for datagrams that never come; the poll lets its cancellation
        // finish before it and `received` go out of scope.
        reader.cancel();
        loopback.context.restart();
        loopback.context.poll();
        sentTotal += perIteration;
        receivedTotal += received;
    }
    const double cpu = cpuSeconds() - cpuStart;
    // Only datagrams that arrived count toward bytes and the rate.
    const double bytes = static_cast<double>(receivedTotal) * static_cast<double>(size);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(receivedTotal);
    state.counters["datagram_bytes"] = static_cast<double>(size);
    // Sent minus received over all iterations.
    state.counters["lost"] = static_cast<double>(sentTotal - receivedTotal);
    state.counters["cpu_s_per_GiB"] = bytes > 0 ? cpu / (bytes / (1u << 30)) : 0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["raw_udp_packets_per_second"] = baseline.packetsPerSecond;
    state.counters["raw_udp_cpu_s_per_GiB"] = baseline.cpuSecondsPerGiB;
    // QUIC datagrams delivered per second against raw UDP packets read per second.
    state.counters["rate_ratio_to_raw_udp"] =
        static_cast<double>(receivedTotal) / seconds / baseline.packetsPerSecond;
}
BENCHMARK(DatagramRate)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
