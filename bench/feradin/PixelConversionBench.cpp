// BGRX to NV12 conversion of one whole frame: the direct path against libswscale (the baseline), both
// timed in the same run over the same picture. Reports milliseconds per frame for each and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/capture/BgrxToNv12Converter.hpp"

namespace {

using platform::BgrxToNv12Converter;

double millisecondsPerFrame(BgrxToNv12Converter& converter, const std::vector<std::uint8_t>& source,
                            int width, std::vector<std::uint8_t>& target, int height, int repetitions) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repetitions; ++i) {
        converter.convert(source.data(), width * 4, target.data(), width,
                          target.data() + static_cast<std::size_t>(width) * height, width);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
           repetitions;
}

void convertFrame(benchmark::State& state, int width, int height) {
    // A screen-like picture: flat areas with some noise, so no path can take a shortcut.
    std::vector<std::uint8_t> source(static_cast<std::size_t>(width) * height * 4);
    std::minstd_rand random(9);
    for (std::size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<std::uint8_t>((i / 4096) * 37 + (random() & 15));
    }
    std::vector<std::uint8_t> target(static_cast<std::size_t>(width) * height * 3 / 2);
    BgrxToNv12Converter direct(width, height, width, height);
    BgrxToNv12Converter baseline(width, height, width, height,
                                 BgrxToNv12Converter::Implementation::libswscale);
    double directTotal = 0;
    double baselineTotal = 0;
    for (auto _ : state) {
        directTotal += millisecondsPerFrame(direct, source, width, target, height, 5);
        baselineTotal += millisecondsPerFrame(baseline, source, width, target, height, 5);
    }
    const auto perIteration = [&](double total) {
        return benchmark::Counter(total, benchmark::Counter::kAvgIterations);
    };
    state.counters["direct_ms"] = perIteration(directTotal);
    state.counters["libswscale_ms"] = perIteration(baselineTotal);
    state.counters["direct_over_libswscale"] = directTotal / baselineTotal;
}

BENCHMARK_CAPTURE(convertFrame, 1280x800, 1280, 800)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(convertFrame, 1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond);

}  // namespace
