// A whole remote login on loopback at 1280x800, measured from the client's side: Xvfb with the
// login-screen stand-in, the host service's and the agent's programs each in its own process, and
// the test client over QUIC with video over datagrams, all started once and shared by the runs.
//
//   timeToFirstFrame  connect to the first decoded keyframe, with its steps (FirstFrameTimeline,
//                     admission among them), and the keyframes that came in the first 200 ms; once
//                     with both codecs offered (the host chooses), and with H.264 or HEVC only
//   firstConnectionAfterStart  the same for the first client after both programs started afresh
//   inputToPhoton     a key sent to the first decoded frame that shows its dot (or its removal)
//   animation60Hz     a second X client animating the whole screen at 60 Hz (a scrolling picture,
//                     or tiles changing colour in place; see ScreenAnimator): frames decoded per
//                     second, bandwidth, the host's and agent's processor use and resident memory,
//                     and how close the last picture comes to the screen once the animation stops
//   typing10KeysPerSecond  the host's and agent's processor use while a key goes in every 100 ms
//   idleLoginScreen   the same figures while the login screen does not change
//   sessionMemory     the host's and agent's resident memory before the first session (as started),
//                     at its peak during a session with the screen animating, and once that session
//                     has ended and the host has wound it down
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
#include "tools/remote-login-demo/ProcessMemory.hpp"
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
// The host's and agent's resident memory together (MB) as they started, before any session; taken
// again when firstConnectionAfterStart starts them afresh.
std::optional<double> idleResidentMegabytes;

remotelogin::RemoteLoginRig* machine(benchmark::State& state) {
    if (!sharedRig && rigFailure.empty()) {
        if (!remotelogin::RemoteLoginRig::xvfbIsAvailable()) {
            rigFailure = "Xvfb is not available";
        } else {
            try {
                sharedRig = std::make_unique<remotelogin::RemoteLoginRig>();
                idleResidentMegabytes =
                    remotelogin::residentMegabytes(sharedRig->hostProcess(), sharedRig->agentProcess());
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
        // The host takes the next client only once it has wound the last one down (capture
        // stopped, access record closed); one that comes sooner is refused.
        rig.waitForStatus(
            [](const auto& status) { return !status.hasAuthenticatedClient && !status.activeConnection; });
    } catch (const std::exception&) {
        client.abort();
    }
}

// The first-frame figures of a series of connections.
struct FirstFrameSeries {
    std::vector<double> total, transport, admission, handshake, captureAndEncode, firstPacket, delivery;
    std::vector<double> keyframesAtStart, keyframeRequestsAtStart;

    void add(const remotelogin::FirstFrameTimeline& t) {
        total.push_back(t.total);
        transport.push_back(t.transport);
        admission.push_back(t.admission);
        handshake.push_back(t.handshake);
        captureAndEncode.push_back(t.captureAndEncode);
        firstPacket.push_back(t.firstPacket);
        delivery.push_back(t.delivery);
    }

    void report(benchmark::State& state) const {
        state.counters["p50_ms"] = percentile(total, 0.5);
        state.counters["p99_ms"] = percentile(total, 0.99);
        state.counters["quic_tls_p50_ms"] = percentile(transport, 0.5);
        state.counters["admission_p50_ms"] = percentile(admission, 0.5);
        state.counters["admission_p99_ms"] = percentile(admission, 0.99);
        state.counters["handshake_p50_ms"] = percentile(handshake, 0.5);
        state.counters["capture_encode_p50_ms"] = percentile(captureAndEncode, 0.5);
        state.counters["capture_encode_p99_ms"] = percentile(captureAndEncode, 0.99);
        state.counters["first_packet_p50_ms"] = percentile(firstPacket, 0.5);
        state.counters["delivery_p50_ms"] = percentile(delivery, 0.5);
        // Keyframes in the first 200 ms of a session at the still login screen: one unless the
        // client asked for more (the requests it sent are counted beside them).
        state.counters["keyframes_at_start_max"] = percentile(keyframesAtStart, 1.0);
        state.counters["keyframes_at_start_p50"] = percentile(keyframesAtStart, 0.5);
        state.counters["client_keyframe_requests_at_start_max"] = percentile(keyframeRequestsAtStart, 1.0);
    }
};

// What the client offers to decode, by the "offer" argument: 0 both (the host chooses), 1 only
// H.264, 2 only HEVC.
testclient::TestClientOptions codecOffer(std::int64_t offer) {
    testclient::TestClientOptions options;
    if (offer == 1) {
        options.videoCodecs = {testclient::TestClient::VideoCodec::h264};
    } else if (offer == 2) {
        options.videoCodecs = {testclient::TestClient::VideoCodec::hevc};
    }
    return options;
}

testclient::TestClientOptions codecChoice(benchmark::State& state) {
    return codecOffer(state.range(0));
}

// Connects for a first frame, adds its figures to `series` and ends the session; false (with the
// run skipped) when no frame came.
bool measureFirstFrame(benchmark::State& state, remotelogin::RemoteLoginRig& rig,
                       remotelogin::ClientLoop& loop, const testclient::TestClientOptions& options,
                       FirstFrameSeries& series) {
    remotelogin::FirstFrame first;
    try {
        first =
            remotelogin::connectForFirstFrame(loop, rig.endpoint(), rig.credential(0), options, stepLimit);
    } catch (const std::exception& error) {
        state.SkipWithError(failure(rig, error).c_str());
        return false;
    }
    state.SetLabel(std::string(olvista::rawValue(first.client->selectedCodec())));
    series.add(first.timeline);
    state.SetIterationTime(first.timeline.total / 1000);
    loop.runFor(200ms);
    std::optional<testclient::DecodedFrame> ignored;
    loop.drainFrames(*first.client, ignored);
    const auto& statistics = first.client->statistics();
    series.keyframesAtStart.push_back(static_cast<double>(statistics.keyframesReceived));
    series.keyframeRequestsAtStart.push_back(static_cast<double>(statistics.keyframeRequestsSent));
    endSession(loop, rig, *first.client);
    return true;
}

void timeToFirstFrame(benchmark::State& state) {
    auto* rig = machine(state);
    if (rig == nullptr) {
        return;
    }
    const auto options = codecChoice(state);
    remotelogin::ClientLoop loop;
    FirstFrameSeries series;
    for (auto _ : state) {
        if (!measureFirstFrame(state, *rig, loop, options, series)) {
            return;
        }
    }
    series.report(state);
}

// The first client after the host's and the agent's programs started: each iteration restarts both.
void firstConnectionAfterStart(benchmark::State& state) {
    auto* rig = machine(state);
    if (rig == nullptr) {
        return;
    }
    const auto options = codecChoice(state);
    remotelogin::ClientLoop loop;
    FirstFrameSeries series;
    for (auto _ : state) {
        state.PauseTiming();
        try {
            rig->restartHost();
        } catch (const std::exception& error) {
            state.SkipWithError((std::string("the machine did not start again: ") + error.what()).c_str());
            return;
        }
        idleResidentMegabytes = remotelogin::residentMegabytes(rig->hostProcess(), rig->agentProcess());
        state.ResumeTiming();
        if (!measureFirstFrame(state, *rig, loop, options, series)) {
            return;
        }
    }
    series.report(state);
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

// The host's and the agent's processor time and resident memory over a stretch of a session.
class ProcessUse {
public:
    explicit ProcessUse(remotelogin::RemoteLoginRig& rig)
        : rig_(rig),
          hostCpu_(remotelogin::processCpuSeconds(rig.hostProcess())),
          agentCpu_(remotelogin::processCpuSeconds(rig.agentProcess())) {
        sampleMemory();
    }

    // Reads the resident memory at most every 100 ms; keeps the peak.
    void sampleMemory() {
        const auto now = Clock::now();
        if (lastSample_ && now - *lastSample_ < 100ms) {
            return;
        }
        lastSample_ = now;
        if (const auto both = remotelogin::residentMegabytes(rig_.hostProcess(), rig_.agentProcess())) {
            peakMegabytes_ = std::max(peakMegabytes_, *both);
        }
    }

    // Processor use over `seconds` since construction, and the memory peak, as counters.
    void report(benchmark::State& state, double seconds) {
        sampleMemory();
        const auto hostCpu = remotelogin::processCpuSeconds(rig_.hostProcess());
        const auto agentCpu = remotelogin::processCpuSeconds(rig_.agentProcess());
        if (hostCpu_ && hostCpu) {
            state.counters["host_cpu_percent"] = (*hostCpu - *hostCpu_) / seconds * 100;
        }
        if (agentCpu_ && agentCpu) {
            state.counters["agent_cpu_percent"] = (*agentCpu - *agentCpu_) / seconds * 100;
        }
        if (hostCpu_ && hostCpu && agentCpu_ && agentCpu) {
            state.counters["host_agent_cpu_percent"] =
                (*hostCpu - *hostCpu_ + *agentCpu - *agentCpu_) / seconds * 100;
        }
        state.counters["host_agent_rss_peak_mb"] = peakMegabytes_;
    }

private:
    remotelogin::RemoteLoginRig& rig_;
    std::optional<double> hostCpu_;
    std::optional<double> agentCpu_;
    std::optional<Clock::time_point> lastSample_;
    double peakMegabytes_ = 0;
};

// Frames, bytes, processor time and memory over `duration` of a session, with the screen doing
// whatever it does; `last` becomes the last frame decoded.
void watch(benchmark::State& state, remotelogin::ClientLoop& loop, remotelogin::RemoteLoginRig& rig,
           testclient::TestClient& client, std::chrono::milliseconds duration,
           std::optional<testclient::DecodedFrame>& last) {
    ProcessUse use(rig);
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
            use.sampleMemory();
            return client.hasEnded();
        },
        duration);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    use.report(state, seconds);
    state.counters["frames_per_s"] = static_cast<double>(frames) / seconds;
    state.counters["mbit_per_s"] =
        static_cast<double>(client.statistics().mediaBytesReceived - bytes) * 8 / seconds / 1e6;
    state.counters["frame_interval_p50_ms"] = percentile(intervals, 0.5);
    state.counters["frame_interval_p99_ms"] = percentile(intervals, 0.99);
    state.counters["frames_lost"] = static_cast<double>(client.statistics().lostFrames);
}

void screenUnderWatch(benchmark::State& state, std::optional<remotelogin::ScreenAnimator::Motion> motion,
                      std::int64_t offer) {
    auto* rig = machine(state);
    if (rig == nullptr) {
        return;
    }
    const auto options = codecOffer(offer);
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

// Arguments: 1 when the tiles change colour in place (otherwise they scroll); what the client
// offers (see codecOffer).
void animation60Hz(benchmark::State& state) {
    using Motion = remotelogin::ScreenAnimator::Motion;
    screenUnderWatch(state, state.range(0) == 1 ? Motion::recolour : Motion::scroll, state.range(1));
}

void idleLoginScreen(benchmark::State& state) {
    screenUnderWatch(state, std::nullopt, 0);
}

// A key every 100 ms, alternately typing a dot and taking it out again, with the host choosing the
// codec: what the host and the agent spend on a person typing a password.
void typing10KeysPerSecond(benchmark::State& state) {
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
    state.SetLabel(std::string(olvista::rawValue(client.selectedCodec())));
    std::optional<testclient::DecodedFrame> last;
    loop.runFor(500ms);
    loop.drainFrames(client, last);
    const int keys = shortRun ? 5 : 100;
    bool typing = true;
    for (auto _ : state) {
        ProcessUse use(*rig);
        const auto bytes = client.statistics().mediaBytesReceived;
        const auto frames = client.statistics().framesDecoded;
        const auto start = Clock::now();
        for (int index = 0; index < keys && !client.hasEnded(); ++index) {
            const std::uint16_t usage = typing ? usageX : usageBackspace;
            typing = !typing;
            try {
                loop.await(client.keyDown(usage), stepLimit);
                loop.await(client.keyUp(usage), stepLimit);
            } catch (const std::exception&) {
                break;  // the session ended under the key; said below
            }
            // The next key is due 100 ms after this one was: the pace holds however long the
            // sends took.
            const auto due = start + (index + 1) * 100ms;
            loop.runUntil(
                [&] {
                    loop.drainFrames(client, last);
                    use.sampleMemory();
                    return Clock::now() >= due;
                },
                std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()) + 1ms);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        use.report(state, seconds);
        state.counters["frames_per_s"] =
            static_cast<double>(client.statistics().framesDecoded - frames) / seconds;
        state.counters["mbit_per_s"] =
            static_cast<double>(client.statistics().mediaBytesReceived - bytes) * 8 / seconds / 1e6;
    }
    if (client.hasEnded()) {
        state.SkipWithError(("the session ended: " + client.endReason()).c_str());
        return;
    }
    if (!typing) {
        // The field is left empty for the runs after this one.
        loop.await(client.keyDown(usageBackspace), stepLimit);
        loop.await(client.keyUp(usageBackspace), stepLimit);
        loop.runFor(100ms);
    }
    endSession(loop, *rig, client);
}

// Resident memory of the host and the agent, both started afresh: as started (before any
// session), at the peak of a session whose screen animates (the recolouring tiles, the encoder's
// heaviest case), and once that session has ended and the host has wound it down. Argument: what
// the client offers (see codecOffer).
void sessionMemory(benchmark::State& state) {
    auto* rig = machine(state);
    if (rig == nullptr) {
        return;
    }
    const auto options = codecChoice(state);
    for (auto _ : state) {
        // Programs started afresh, so that sessions of other runs (other codecs) leave nothing in
        // the figures.
        try {
            rig->restartHost();
        } catch (const std::exception& error) {
            state.SkipWithError((std::string("the machine did not start again: ") + error.what()).c_str());
            return;
        }
        idleResidentMegabytes = remotelogin::residentMegabytes(rig->hostProcess(), rig->agentProcess());
        if (!idleResidentMegabytes) {
            state.SkipWithError("the memory of the programs as started is not known");
            return;
        }
        remotelogin::ClientLoop loop;
        remotelogin::FirstFrame first;
        try {
            first = remotelogin::connectForFirstFrame(loop, rig->endpoint(), rig->credential(0), options,
                                                      stepLimit);
        } catch (const std::exception& error) {
            state.SkipWithError(failure(*rig, error).c_str());
            return;
        }
        auto& client = *first.client;
        state.SetLabel(std::string(olvista::rawValue(client.selectedCodec())));
        std::unique_ptr<remotelogin::ScreenAnimator> animator;
        try {
            animator = std::make_unique<remotelogin::ScreenAnimator>(
                rig->displayName(), 60, remotelogin::ScreenAnimator::Motion::recolour);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            endSession(loop, *rig, client);
            return;
        }
        std::optional<testclient::DecodedFrame> last;
        watch(state, loop, *rig, client, shortRun ? 300ms : 3000ms, last);
        animator.reset();
        if (client.hasEnded()) {
            state.SkipWithError(("the session ended: " + client.endReason()).c_str());
            return;
        }
        endSession(loop, *rig, client);
        const auto after = remotelogin::residentMegabytes(rig->hostProcess(), rig->agentProcess());
        state.counters["host_agent_rss_idle_mb"] = *idleResidentMegabytes;
        if (after) {
            state.counters["host_agent_rss_after_mb"] = *after;
            state.counters["host_agent_rss_after_minus_idle_mb"] = *after - *idleResidentMegabytes;
        }
    }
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
        ->ArgName("offer")
        ->Arg(0)
        ->Arg(1)
        ->Arg(2)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(shortRun ? 2 : 30)
        ->UseManualTime();
    benchmark::RegisterBenchmark("firstConnectionAfterStart", firstConnectionAfterStart)
        ->ArgName("offer")
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(shortRun ? 1 : 7)
        ->UseManualTime();
    benchmark::RegisterBenchmark("inputToPhoton", inputToPhoton)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(shortRun ? 4 : 200)
        ->UseManualTime();
    benchmark::RegisterBenchmark("animation60Hz", animation60Hz)
        ->ArgNames({"recolour", "offer"})
        ->ArgsProduct({{0, 1}, {0, 1, 2}})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseManualTime();
    benchmark::RegisterBenchmark("idleLoginScreen", idleLoginScreen)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseManualTime();
    benchmark::RegisterBenchmark("typing10KeysPerSecond", typing10KeysPerSecond)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseManualTime();
    benchmark::RegisterBenchmark("sessionMemory", sessionMemory)
        ->ArgName("offer")
        ->Arg(0)
        ->Arg(1)
        ->Arg(2)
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
