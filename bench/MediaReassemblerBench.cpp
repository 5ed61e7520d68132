// Receiving side of media datagrams: reassembling frames from fragments in order and reordered.
// Reports time and allocations per datagram.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "bench/CountingAllocator.hpp"
#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICMediaReassembler.hpp"
#include "tests/olvista/quic-media/MediaTestSupport.hpp"

namespace {

using bench::allocationCount;
using namespace olvista;
using olvista::testing::videoLimits;

// Each reassembler receives this many frames, with sequence numbers 0 to 199, before the benchmark
// replaces it with a fresh one.
constexpr std::uint64_t framesPerReassembler = 200;

// Datagrams of `framesPerReassembler` frames of `size` bytes, sharing one buffer; optionally
// shuffled within each frame.
std::vector<std::vector<QUICMediaDatagram>> frames(std::size_t size, bool reordered) {
    // All frames carry the same bytes and share one buffer; only their sequence number and
    // timestamp differ.
    std::vector<std::uint8_t> bytes(size, 0x5A);
    const SharedBytes shared(std::move(bytes));
    // A fixed seed gives the same shuffled order on every run.
    std::mt19937 random(1);
    std::vector<std::vector<QUICMediaDatagram>> all;
    for (std::uint64_t sequence = 0; sequence < framesPerReassembler; ++sequence) {
        QUICMediaMetadata metadata{.kind = QUICMediaKind::video,
                                   .sessionIdentifier = {},
                                   .surfaceIdentifier = 0,
                                   .configurationEpoch = 1,
                                   .frameSequenceNumber = sequence,
                                   .presentationTimestamp = sequence,
                                   .isKeyframe = false};
        auto datagrams = QUICDatagramCodec::packetize({metadata, shared}, 1'200, videoLimits());
        if (reordered) {
            // Only the datagrams within a frame are shuffled, so frames still arrive in sequence
            // order.
            std::shuffle(datagrams.begin(), datagrams.end(), random);
        }
        all.push_back(std::move(datagrams));
    }
    return all;
}

void reassemble(benchmark::State& state, bool reordered) {
    const auto limits = videoLimits();
    const auto input = frames(static_cast<std::size_t>(state.range(0)), reordered);
    std::size_t datagrams = 0;
    std::size_t allocations = 0;
    std::uint64_t now = 0;
    // Held in an optional so that emplace can rebuild it in place.
    std::optional<QUICMediaReassembler> reassembler;
    // Starting at the limit makes the first iteration build the reassembler.
    std::uint64_t next = framesPerReassembler;
    for (auto _ : state) {
        if (next == framesPerReassembler) {
            // The reassembler is rebuilt while the clock is paused and before the allocation
            // snapshot, so its construction is neither timed nor counted.
            state.PauseTiming();
            reassembler.emplace(UUID{}, 0, QUICMediaKind::video, 1, 0, limits);
            next = 0;
            now = 0;
            state.ResumeTiming();
        }
        const auto before = allocationCount.load(std::memory_order_relaxed);
        for (const auto& datagram : input[next]) {
            // A logical clock that advances by one per datagram and starts at 1 for each new
            // reassembler.
            auto result = reassembler->accept(datagram, ++now);
            benchmark::DoNotOptimize(result);
            ++datagrams;
        }
        allocations += allocationCount.load(std::memory_order_relaxed) - before;
        // One iteration is one whole frame; after frame 199 the next iteration starts a new
        // reassembler.
        ++next;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(datagrams));
    state.SetBytesProcessed(state.iterations() * state.range(0));
    // Allocations per accepted datagram, summed over all iterations.
    state.counters["allocs/datagram"] = static_cast<double>(allocations) / static_cast<double>(datagrams);
    state.counters["ns/datagram"] = benchmark::Counter(
        static_cast<double>(datagrams), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void reassembleInOrder(benchmark::State& state) {
    reassemble(state, false);
}
void reassembleReordered(benchmark::State& state) {
    reassemble(state, true);
}
BENCHMARK(reassembleInOrder)->Arg(10'000)->Arg(200'000)->MinTime(0.05);
// The reordered case uses the same sizes, so the two cases differ only in datagram order.
BENCHMARK(reassembleReordered)->Arg(10'000)->Arg(200'000)->MinTime(0.05);

}  // namespace
