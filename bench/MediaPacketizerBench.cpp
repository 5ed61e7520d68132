// Sending side of media datagrams: cutting a frame into fragments and encoding each datagram.
// Reports time and allocations per datagram; the only allocation expected is the datagram itself.
#include <benchmark/benchmark.h>

#include "bench/CountingAllocator.hpp"
#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICDatagramPacketizer.hpp"
#include "tests/olvista/quic-media/MediaTestSupport.hpp"

namespace {

using bench::allocationCount;
using namespace olvista;
using olvista::testing::videoLimits;

// The same size is passed to both the packetizer and the codec, so each datagram is cut and
// encoded for that size.
constexpr std::int64_t datagramSize = 1'200;

QUICMediaFrame frame(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // A byte pattern that varies along the frame: i = 9 gives 279, which is stored as 23.
        bytes[i] = static_cast<std::uint8_t>(i * 31);
    }
    QUICMediaMetadata metadata{.kind = QUICMediaKind::video,
                               .sessionIdentifier = {},
                               .surfaceIdentifier = 0,
                               .configurationEpoch = 1,
                               .frameSequenceNumber = 7,
                               .presentationTimestamp = 1'000,
                               .isKeyframe = true};
    return {metadata, SharedBytes(std::move(bytes))};
}

// Packetize and encode one whole frame per iteration.
void packetizeAndEncode(benchmark::State& state) {
    const auto limits = videoLimits();
    const auto source = frame(static_cast<std::size_t>(state.range(0)));
    std::size_t datagrams = 0;
    std::size_t allocations = 0;
    for (auto _ : state) {
        // The packetizer is built each iteration before the snapshot, so its construction is timed
        // but not counted as an allocation.
        QUICDatagramPacketizer packetizer(source, datagramSize, limits);
        const auto before = allocationCount.load(std::memory_order_relaxed);
        // next() yields datagrams until the frame is exhausted, and then an empty result ends the
        // loop.
        while (auto datagram = packetizer.next()) {
            auto bytes = QUICDatagramCodec::encode(*datagram, datagramSize, limits);
            benchmark::DoNotOptimize(bytes.data());
            ++datagrams;
        }
        allocations += allocationCount.load(std::memory_order_relaxed) - before;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(datagrams));
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.counters["datagrams/frame"] =
        static_cast<double>(datagrams) / static_cast<double>(state.iterations());
    // Divides the allocations made inside the windows by all datagrams: 170 datagrams per frame
    // with one allocation each would report 1.0.
    state.counters["allocs/datagram"] = static_cast<double>(allocations) / static_cast<double>(datagrams);
    // kIsRate divides the datagram count by the elapsed time, and kInvert turns that rate into
    // time per datagram.
    state.counters["ns/datagram"] = benchmark::Counter(
        static_cast<double>(datagrams), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Frames of 10,000, 200,000 and 2,000,000 bytes, each run for at least 0.05 s.
BENCHMARK(packetizeAndEncode)->Arg(10'000)->Arg(200'000)->Arg(2'000'000)->MinTime(0.05);

}  // namespace
