// End-to-end frame latency at the login window: from a change drawn on the screen to the host
// service handing the first frame that shows it to its network service. Covers the agent's damage
// tracking, frame pacing, capture, conversion, encoding and the socket hop to the host, on a 1280x800
// screen; reports the median and 99th percentile beside the mean.
//
// Two cases, by the still time before each change:
// - 40-60 ms: each change follows a still screen, as a click or a key at the login window does. The
//   frame-rate controller lets such a change through at once (the screen was still for longer than
//   its slowest pacing interval for small changes, 33 ms), so this measures capture, conversion,
//   encoding and delivery. The latency target (median under 6 ms) is for this case.
// - 0-20 ms: a small change about every 25 ms, faster than the 30 frames a second the controller
//   grants small changes outside a burst; each one waits for its pacing slot, so the figures include
//   that deliberate delay (up to 33 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "tests/fakes/TestVideoDecoder.hpp"
#include "tests/integration/login-window/LoginWindowHarness.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A square of the screen, outside the login window, that each iteration turns white or black.
constexpr fakes::X11Painter::Rect square{260, 180, 40, 40, 0x000000};
constexpr int probeX = 280;
constexpr int probeY = 200;

void drawingToDeliveredFrame(benchmark::State& state) {
    integration::LoginWindowHarness machine;
    if (!machine.startDisplay(1280, 800)) {
        state.SkipWithError("Xvfb is not available");
        return;
    }
    machine.startHost();
    if (!machine.startAgent() || !machine.authenticate() ||
        !machine.runUntil([&] { return !machine.service().sentConfigurations.empty(); })) {
        state.SkipWithError("the agent did not start streaming");
        return;
    }
    const auto& frames = machine.service().sentFrames;
    const auto& configuration = machine.service().sentConfigurations.back();
    fakes::TestVideoDecoder decoder(configuration.codec == olvista::control_message::VideoCodec::hevc,
                                    configuration.parameterSets);
    std::size_t decoded = 0;
    fakes::X11Painter painter(machine.server->displayName());
    painter.openWindow(square);

    // A random still time (fixed seed) spreads the changes over the capture and pacing slots.
    std::minstd_rand random(7);
    std::uniform_int_distribution<int> pauseMicroseconds(static_cast<int>(state.range(0)) * 1000,
                                                         static_cast<int>(state.range(1)) * 1000);
    bool white = false;
    std::vector<double> latencies;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(pauseMicroseconds(random)));
        machine.context.poll();
        white = !white;
        const auto start = Clock::now();
        painter.fill({0, 0, square.width, square.height, white ? 0xFFFFFFu : 0x000000u});
        // Frames that were under way before the change may still arrive: the first one that shows
        // the new colour counts, stamped when it reached the network service.
        bool seen = false;
        Clock::time_point arrival;
        while (!seen && Clock::now() - start < 2s) {
            machine.context.run_one_for(100us);
            while (decoded < frames.size()) {
                arrival = Clock::now();
                const auto picture = decoder.decode(frames[decoded++].data);
                if (picture && (picture->lumaAt(probeX, probeY) > 128) == white) {
                    seen = true;
                    break;
                }
            }
        }
        if (!seen) {
            state.SkipWithError("the change never reached the client");
            return;
        }
        const double seconds = std::chrono::duration<double>(arrival - start).count();
        latencies.push_back(seconds * 1000);
        state.SetIterationTime(seconds);
    }
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&](double p) {
        return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))];
    };
    state.counters["p50_ms"] = percentile(0.50);
    state.counters["p99_ms"] = percentile(0.99);
}
BENCHMARK(drawingToDeliveredFrame)
    ->ArgNames({"still_min_ms", "still_max_ms"})
    ->Args({40, 60})
    ->Args({0, 20})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100)
    ->UseManualTime();

}  // namespace
