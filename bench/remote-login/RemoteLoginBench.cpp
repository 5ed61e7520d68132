// A whole remote login on loopback at 1280x800, measured from the client's side: Xvfb with the
// login-screen stand-in, the host service's and the agent's programs each in its own process, and
// the test client over QUIC with video over datagrams, all started once and shared by the runs.
//
//   timeToFirstFrame  connect to the first decoded keyframe, with its steps (FirstFrameTimeline);
//                     once with both codecs offered (the host chooses), once with H.264 only
//   inputToPhoton     a key sent to the first decoded frame that shows its dot (or its removal)
//   animation60Hz     a second X client animating the whole screen at 60 Hz (a scrolling picture,
//                     or tiles changing colour in place; see ScreenAnimator): frames decoded per
//                     second, bandwidth, the host's and agent's processor use, and how close the
//                     last picture comes to the screen once the animation stops
//   idleLoginScreen   the same figures while the login screen does not change
//
// A short run (--benchmark_min_time below 0.1 s, as scripts/test runs every benchmark) takes only a
// few samples of each. Without Xvfb, or when the machine does not start, each run is skipped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/remote-login/ScreenAnimator.hpp"
#include "olvista/messages/RawValueNames.hpp"
#include "tools/remote-login-demo/ClientLoop.hpp"
#include "tools/remote-login-demo/FirstFrameTimeline.hpp"
#include "tools/remote-login-demo/InputToPhotonProbe.hpp"
#include "tools/remote-login-demo/Percentile.hpp"
#include "tools/remote-login-demo/ProcessCpuTime.hpp"
#include "tools/remote-login-rig/RemoteLoginRig.hpp"

namespace {

using namespace std::chrono_literals;
using remotelogin::percentile;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t usageX = 27;
constexpr std::uint16_t usageBackspace = 42;
constexpr auto stepLimit = 10s;

bool shortRun = false;
std::unique_ptr<remotelogin::RemoteLoginRig> sharedRig;
std::string rigFailure;

remotelogin::RemoteLoginRig* machine(benchmark::State& state) {
    if (!sharedRig && rigFailure.empty()) {
        if (!remotelogin::RemoteLoginRig::xvfbIsAvailable()) {
            rigFailure = "Xvfb is not available";
        } else {
            try {
                sharedRig = std::make_unique<remotelogin::RemoteLoginRig>();
            } catch (const std::exception& error) {
                rigFailure = std::string("the machine did not start: ") + error.what();
            }
        }
    }
    if (!sharedRig) {
        state.SkipWithError(rigFailure.c_str());
    }
    return sharedRig.get();
}

// Why a connection did not get its first frame, with the host's own account of it.
std::string failure(remotelogin::RemoteLoginRig& rig, const std::exception& error) {
    std::string text = error.what();
    try {
        text += "; host's last error: " + rig.status().lastError.value_or("none");
    } catch (const std::exception&) {
    }
    return text;
}

// Closes the session and waits until the host is free for the next one. A close that goes wrong
// shows in the next connection, which reports it.
void endSession(remotelogin::ClientLoop& loop, remotelogin::RemoteLoginRig& rig,
                testclient::TestClient& client) {
    try {
        loop.await(
            client.close({olvista::TerminationCode::normal, olvista::RetryDisposition::doNotRetry, {}, {}}),
            stepLimit);
        rig.waitForStatus([](const auto& status) { return !status.hasAuthenticatedClient; });
    } catch (const std::exception&) {
        client.abort();
    }
}

void timeToFirstFrame(benchmark::State& state) {
    auto* rig = machine(state);
    if (rig == nullptr) {
        return;
    }
    // Argument 1: the client offers only H.264 (otherwise H.264 and HEVC, and the host chooses).
    testclient::TestClientOptions options;
    if (state.range(0) == 1) {
        options.videoCodecs = {testclient::TestClient::VideoCodec::h264};
    }
    remotelogin::ClientLoop loop;
    std::vector<double> total, transport, admission, handshake, captureAndEncode, firstPacket, delivery;
    for (auto _ : state) {
        remotelogin::FirstFrame first;
        try {
            first = remotelogin::connectForFirstFrame(loop, rig->endpoint(), rig->credential(0), options,
                                                      stepLimit);
        } catch (const std::exception& error) {
            state.SkipWithError(failure(*rig, error).c_str());
            return;
        }
        state.SetLabel(std::string(olvista::rawValue(first.client->selectedCodec())));
        const auto& t = first.timeline;
        total.push_back(t.total);
        transport.push_back(t.transport);
        admission.push_back(t.admission);
        handshake.push_back(t.handshake);
        captureAndEncode.push_back(t.captureAndEncode);
        firstPacket.push_back(t.firstPacket);
        delivery.push_back(t.delivery);
        state.SetIterationTime(t.total / 1000);
        endSession(loop, *rig, *first.client);
    }
    state.counters["p50_ms"] = percentile(total, 0.5);
    state.counters["p99_ms"] = percentile(total, 0.99);
    state.counters["quic_tls_p50_ms"] = percentile(transport, 0.5);
    state.counters["admission_p50_ms"] = percentile(admission, 0.5);
    state.counters["handshake_p50_ms"] = percentile(handshake, 0.5);
    state.counters["capture_encode_p50_ms"] = percentile(captureAndEncode, 0.5);
    state.counters["capture_encode_p99_ms"] = percentile(captureAndEncode, 0.99);
    state.counters["first_packet_p50_ms"] = percentile(firstPacket, 0.5);
    state.counters["delivery_p50_ms"] = percentile(delivery, 0.5);
}

void inputToPhoton(benchmark::State& state) {
    auto* rig = machine(state);
    if (rig == nullptr) {
        return;
    }
    remotelogin::ClientLoop loop;
    remotelogin::FirstFrame first;
    try {
        first = remotelogin::connectForFirstFrame(loop, rig->endpoint(), rig->credential(0), {}, stepLimit);
    } catch (const std::exception& error) {
        state.SkipWithError(failure(*rig, error).c_str());
        return;
    }
    auto& client = *first.client;
    remotelogin::InputToPhotonProbe probe(loop, client, first.frame);
    probe.settle(500ms);
    // A key pressed right after a capture waits longer than one pressed right before the next: a
    // random pause (fixed seed) spreads the keys over the 60 Hz frame interval. Keys alternate
    // between typing a dot and taking it out again, so the field never fills up.
    std::minstd_rand random(7);
    std::uniform_int_distribution<int> pauseMicroseconds(0, 16'667);
    std::vector<double> latencies;
    bool typing = true;
    for (auto _ : state) {
        loop.runFor(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::microseconds(pauseMicroseconds(random)));
        const std::uint16_t usage = typing ? usageX : usageBackspace;
        double latency = -1;  // none yet
        try {
            const auto measured = probe.measure(
                [&]() -> asio::awaitable<void> {
                    auto down = client.keyDown(usage);
                    co_await std::move(down);
                    auto up = client.keyUp(usage);
                    co_await std::move(up);
                },
                2000ms);
            latency = measured.value_or(-1);
        } catch (const std::exception&) {
            // The session ended under the key (sending throws then); said below.
        }
        if (latency < 0) {
            state.SkipWithError(client.hasEnded() ? "the session ended" : "a key never showed on screen");
            return;
        }
        typing = !typing;
        latencies.push_back(latency);
        state.SetIterationTime(latency / 1000);
    }
    state.counters["p50_ms"] = percentile(latencies, 0.5);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    if (!typing && !client.hasEnded()) {
        // The field is left empty for the runs after this one.
        loop.await(client.keyDown(usageBackspace), stepLimit);
        loop.await(client.keyUp(usageBackspace), stepLimit);
        loop.runFor(100ms);
    }
    endSession(loop, *rig, client);
}

// Frames, bytes and processor time over `duration` of a session, with the screen doing whatever it
// does; `last` becomes the last frame decoded.
void watch(benchmark::State& state, remotelogin::ClientLoop& loop, remotelogin::RemoteLoginRig& rig,
           testclient::TestClient& client, std::chrono::milliseconds duration,
           std::optional<testclient::DecodedFrame>& last) {
    const auto hostCpu = remotelogin::processCpuSeconds(rig.hostProcess());
    const auto agentCpu = remotelogin::processCpuSeconds(rig.agentProcess());
    const auto bytes = client.statistics().mediaBytesReceived;
    const auto start = Clock::now();
    std::vector<double> intervals;
    std::uint64_t frames = 0;
    std::uint64_t previous = 0;
    loop.runUntil(
        [&] {
            while (auto frame = client.tryNextFrame()) {
                if (previous != 0) {
                    intervals.push_back(static_cast<double>(frame->receivedAtNanoseconds - previous) / 1e6);
                }
                previous = frame->receivedAtNanoseconds;
                ++frames;
                last = std::move(frame);
            }
            return client.hasEnded();
        },
        duration);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    const auto hostCpuAfter = remotelogin::processCpuSeconds(rig.hostProcess());
    const auto agentCpuAfter = remotelogin::processCpuSeconds(rig.agentProcess());
    state.counters["frames_per_s"] = static_cast<double>(frames) / seconds;
    state.counters["mbit_per_s"] =
        static_cast<double>(client.statistics().mediaBytesReceived - bytes) * 8 / seconds / 1e6;
    state.counters["frame_interval_p50_ms"] = percentile(intervals, 0.5);
    state.counters["frame_interval_p99_ms"] = percentile(intervals, 0.99);
    if (hostCpu && hostCpuAfter) {
        state.counters["host_cpu_percent"] = (*hostCpuAfter - *hostCpu) / seconds * 100;
    }
    if (agentCpu && agentCpuAfter) {
        state.counters["agent_cpu_percent"] = (*agentCpuAfter - *agentCpu) / seconds * 100;
    }
    state.counters["frames_lost"] = static_cast<double>(client.statistics().lostFrames);
}

void screenUnderWatch(benchmark::State& state, std::optional<remotelogin::ScreenAnimator::Motion> motion,
                      bool offersOnlyH264) {
    auto* rig = machine(state);
    if (rig == nullptr) {
        return;
    }
    testclient::TestClientOptions options;
    if (offersOnlyH264) {
        options.videoCodecs = {testclient::TestClient::VideoCodec::h264};
    }
    remotelogin::ClientLoop loop;
    remotelogin::FirstFrame first;
    try {
        first =
            remotelogin::connectForFirstFrame(loop, rig->endpoint(), rig->credential(0), options, stepLimit);
    } catch (const std::exception& error) {
        state.SkipWithError(failure(*rig, error).c_str());
        return;
    }
    auto& client = *first.client;
    state.SetLabel(std::string(olvista::rawValue(client.selectedCodec())));
    std::unique_ptr<remotelogin::ScreenAnimator> animator;
    if (motion) {
        try {
            animator = std::make_unique<remotelogin::ScreenAnimator>(rig->displayName(), 60, *motion);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            endSession(loop, *rig, client);
            return;
        }
    }
    // Settles first: the encoder's rate control and the frame-rate controller adapt to the screen.
    loop.runFor(shortRun ? 200ms : 2000ms);
    std::optional<testclient::DecodedFrame> last;
    loop.drainFrames(client, last);
    const std::uint64_t drawnBefore = animator ? animator->framesDrawn() : 0;
    for (auto _ : state) {
        watch(state, loop, *rig, client, shortRun ? 300ms : 10'000ms, last);
    }
    if (animator) {
        state.counters["frames_drawn"] = static_cast<double>(animator->framesDrawn() - drawnBefore);
        // The last picture, once it holds still, as the client shows it and as the screen has it:
        // tells a stream that kept up from one that only kept its frame rate.
        animator->freeze();
        loop.runFor(500ms);
        loop.drainFrames(client, last);
        if (last) {
            state.counters["psnr_after_freeze_db"] =
                remotelogin::peakSignalToNoiseRatio(rig->screenshot().luma(), last->luma);
        }
    }
    if (client.hasEnded()) {
        state.SkipWithError(("the session ended: " + client.endReason()).c_str());
        return;
    }
    animator.reset();
    endSession(loop, *rig, client);
}

// Arguments: 1 when the tiles change colour in place (otherwise they scroll); 1 when the client
// offers only H.264 (otherwise the host chooses).
void animation60Hz(benchmark::State& state) {
    using Motion = remotelogin::ScreenAnimator::Motion;
    screenUnderWatch(state, state.range(0) == 1 ? Motion::recolour : Motion::scroll, state.range(1) == 1);
}

void idleLoginScreen(benchmark::State& state) {
    screenUnderWatch(state, std::nullopt, false);
}

}  // namespace

int main(int argc, char** argv) {
    for (int index = 1; index < argc; ++index) {
        constexpr const char* flag = "--benchmark_min_time=";
        if (std::strncmp(argv[index], flag, std::strlen(flag)) == 0) {
            shortRun = std::atof(argv[index] + std::strlen(flag)) < 0.1;
        }
    }
    benchmark::RegisterBenchmark("timeToFirstFrame", timeToFirstFrame)
        ->ArgName("h264_only")
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(shortRun ? 2 : 30)
        ->UseManualTime();
    benchmark::RegisterBenchmark("inputToPhoton", inputToPhoton)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(shortRun ? 4 : 200)
        ->UseManualTime();
    benchmark::RegisterBenchmark("animation60Hz", animation60Hz)
        ->ArgNames({"recolour", "h264_only"})
        ->Args({0, 0})
        ->Args({1, 0})
        ->Args({0, 1})
        ->Args({1, 1})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseManualTime();
    benchmark::RegisterBenchmark("idleLoginScreen", idleLoginScreen)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseManualTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    sharedRig.reset();
    return 0;
}
