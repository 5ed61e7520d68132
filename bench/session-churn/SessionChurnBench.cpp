// Sessions one after another against one host program (the real `kestrand`, as the rig runs it
// with the agent, the login-screen stand-in and Xvfb): each connects the paired client over
// loopback QUIC, takes the session to its first decoded frame, closes it and waits until the host
// has wound it down. The host's resident memory is taken after 10, 100 and 500 sessions; anything
// a session leaves behind in the host (its objects, a listener's endpoint) shows as growth between
// them, which should stay under 2 MB from the 10th session to the 500th.
//
//   host_rss_after_N_mb     the host's resident memory after N sessions
//   host_rss_growth_mb      from the first of those figures to the last
//   agent_rss_after_N_mb    the same of the agent, beside it
//   session_ms              the mean time of one session
//
// A short run (--benchmark_min_time below 0.1 s, as scripts/test runs every benchmark) makes a few
// sessions only. Without Xvfb, or when the machine does not start, the run is skipped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bench/remote-login/BenchmarkRig.hpp"
#include "tools/remote-login-demo/ClientLoop.hpp"
#include "tools/remote-login-demo/FirstFrameTimeline.hpp"
#include "tools/remote-login-demo/ProcessMemory.hpp"
#include "tools/remote-login-rig/RemoteLoginRig.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto stepLimit = 20s;

bool shortRun = false;
remotelogin::BenchmarkRig benchmarkRig;

// One session from connect to the host free again; the reason when it went wrong.
std::optional<std::string> runOneSession(remotelogin::RemoteLoginRig& rig) {
    // A loop of its own, so that nothing of one session's client outlives it in this process.
    remotelogin::ClientLoop loop;
    try {
        const auto first =
            remotelogin::connectForFirstFrame(loop, rig.endpoint(), rig.credential(0), {}, stepLimit);
        loop.await(first.client->close(
                       {olvista::TerminationCode::normal, olvista::RetryDisposition::doNotRetry, {}, {}}),
                   stepLimit);
    } catch (const std::exception& error) {
        return std::string(error.what()) + "; host's last error: " + rig.status().lastError.value_or("none");
    }
    // The host takes the next client only once it has wound this one down.
    const bool free = rig.waitForStatus(
        [](const auto& status) {
            return !status.hasAuthenticatedClient && !status.activeConnection && status.lastConnection;
        },
        stepLimit);
    if (!free) {
        return std::string("the host did not wind the session down");
    }
    return std::nullopt;
}

void sessionChurn(benchmark::State& state) {
    auto* rig = benchmarkRig.get(state);
    if (rig == nullptr) {
        return;
    }
    const std::vector<int> checkpoints = shortRun ? std::vector<int>{2, 4} : std::vector<int>{10, 100, 500};
    for (auto _ : state) {
        std::optional<double> firstHost;
        std::optional<double> lastHost;
        const auto started = Clock::now();
        int sessions = 0;
        for (const int checkpoint : checkpoints) {
            for (; sessions < checkpoint; ++sessions) {
                if (const auto failure = runOneSession(*rig)) {
                    state.SkipWithError(
                        ("session " + std::to_string(sessions + 1) + ": " + *failure).c_str());
                    return;
                }
            }
            const auto host = remotelogin::residentMegabytes(rig->hostProcess());
            const auto agent = remotelogin::residentMegabytes(rig->agentProcess());
            if (!host || !agent) {
                state.SkipWithError("the host's or the agent's program is gone");
                return;
            }
            const auto after = std::to_string(checkpoint);
            state.counters["host_rss_after_" + after + "_mb"] = *host;
            state.counters["agent_rss_after_" + after + "_mb"] = *agent;
            firstHost = firstHost.value_or(*host);
            lastHost = *host;
        }
        state.counters["host_rss_growth_mb"] = *lastHost - *firstHost;
        state.counters["session_ms"] =
            std::chrono::duration<double, std::milli>(Clock::now() - started).count() / sessions;
    }
}

}  // namespace

int main(int argc, char** argv) {
    shortRun = remotelogin::BenchmarkRig::isShortRun(argc, argv);
    benchmark::RegisterBenchmark("sessionChurn", sessionChurn)->Unit(benchmark::kSecond)->Iterations(1);
    return benchmarkRig.runBenchmarks(argc, argv);
}
