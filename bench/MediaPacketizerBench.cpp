// Sending side of media datagrams: cutting a frame into fragments and encoding each datagram.
// Reports time and allocations per datagram; the only allocation expected is the datagram itself.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICDatagramPacketizer.hpp"

// The replacement operators below pair malloc with free, which GCC cannot see through once inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<std::size_t> allocationCount{0};
}

void* operator new(std::size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void* pointer = std::malloc(size == 0 ? 1 : size)) {
        return pointer;
    }
    throw std::bad_alloc();
}
void operator delete(void* pointer) noexcept {
    std::free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
    std::free(pointer);
}

namespace {

using namespace olvista;

constexpr std::int64_t datagramSize = 1'200;

QUICDatagramLimits videoLimits() {
    return QUICDatagramLimits(67'108'864, 91'748'704, 8, 65'535, 131'070, 256, 150'000'000);
}

QUICMediaFrame frame(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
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
        QUICDatagramPacketizer packetizer(source, datagramSize, limits);
        const auto before = allocationCount.load(std::memory_order_relaxed);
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
    state.counters["allocs/datagram"] = static_cast<double>(allocations) / static_cast<double>(datagrams);
    state.counters["ns/datagram"] = benchmark::Counter(
        static_cast<double>(datagrams), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(packetizeAndEncode)->Arg(10'000)->Arg(200'000)->Arg(2'000'000)->MinTime(0.05);

}  // namespace
