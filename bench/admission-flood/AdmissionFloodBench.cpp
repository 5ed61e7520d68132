// The paired client's admission on loopback while hostile clients, each from its own 127.1.x.y
// address, attack the host's admission; the host's and the agent's programs run in their own
// processes (the remote-login rig), started once and shared by the runs.
//
//   pairedAdmission/attack:0  nothing else happens (the baseline)
//   pairedAdmission/attack:1  400 sources flood the host with admissions that fail (a credential it
//                             does not know), 8 at a time
//   pairedAdmission/attack:2  four sources hold silent connections (a new one as soon as the host
//                             ends theirs) and a fresh source sends a first Initial only every 10 ms
//
// Each runs for a minute (a short run, --benchmark_min_time below 0.1 s, for two seconds). Meanwhile
// the paired client comes in, closes and comes again, trying anew every 100 ms while the host turns
// it away. Reported: its admission time (from its first attempt to the host's admission answer,
// refusals included) at p50 and p99, how many admissions, the host's processor use in per cent of
// one core, and the attackers' attempts per second. Without Xvfb each run is skipped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/remote-login-demo/ClientLoop.hpp"
#include "tools/remote-login-demo/Percentile.hpp"
#include "tools/remote-login-demo/ProcessCpuTime.hpp"
#include "tools/remote-login-rig/RemoteLoginRig.hpp"
#include "tools/test-client/AdmissionAttacker.hpp"

namespace {

using namespace std::chrono_literals;
using remotelogin::percentile;
using Clock = std::chrono::steady_clock;

constexpr auto stepLimit = 20s;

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

std::uint64_t steadyNanoseconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// One admission of the paired client, retried while refused: milliseconds from the first attempt to
// the host's answer, then the session is closed and the host given time to wind it down.
std::optional<double> admitOnce(remotelogin::ClientLoop& loop, remotelogin::RemoteLoginRig& rig) {
    const auto started = steadyNanoseconds();
    const auto deadline = Clock::now() + stepLimit;
    for (;;) {
        try {
            auto client = loop.await(
                testclient::TestClient::connect(loop.executor(), rig.endpoint(), rig.credential(0)),
                stepLimit);
            const double admitted = static_cast<double>(client->statistics().admittedAt - started) / 1e6;
            try {
                loop.await(
                    client->close(
                        {olvista::TerminationCode::normal, olvista::RetryDisposition::doNotRetry, {}, {}}),
                    stepLimit);
            } catch (const std::exception&) {
                client->abort();
            }
            loop.runUntil([&] { return !rig.status().hasAuthenticatedClient; }, stepLimit);
            return admitted;
        } catch (const std::exception&) {
            if (Clock::now() >= deadline) {
                return std::nullopt;
            }
        }
        loop.runFor(100ms);
    }
}

void pairedAdmission(benchmark::State& state) {
    auto* rig = machine(state);
    if (rig == nullptr) {
        return;
    }
    const auto duration = shortRun ? 2s : 60s;
    remotelogin::ClientLoop loop;
    for (auto _ : state) {
        std::shared_ptr<testclient::AdmissionFlood> flood;
        std::shared_ptr<testclient::StallStream> stalls;
        if (state.range(0) == 1) {
            flood = testclient::AdmissionFlood::start(loop.executor(), rig->endpoint(),
                                                      rig->unpairedCredential().copy(), 400, 8, 10'000);
        } else if (state.range(0) == 2) {
            stalls = testclient::StallStream::start(
                loop.executor(), rig->endpoint(),
                {testclient::loopbackSource(20'000), testclient::loopbackSource(20'001),
                 testclient::loopbackSource(20'002), testclient::loopbackSource(20'003)},
                10ms, 30'000);
        }
        loop.runFor(shortRun ? 200ms : 1000ms);  // the attack under way first

        const auto cpuBefore = remotelogin::processCpuSeconds(rig->hostProcess()).value_or(0);
        const auto attemptsBefore = flood ? flood->attempts() : 0;
        const auto wallStarted = Clock::now();
        std::vector<double> admissions;
        int keptOut = 0;
        while (Clock::now() - wallStarted < duration) {
            if (auto time = admitOnce(loop, *rig)) {
                admissions.push_back(*time);
            } else {
                ++keptOut;
            }
        }
        const double wall = std::chrono::duration<double>(Clock::now() - wallStarted).count();
        const auto cpuAfter = remotelogin::processCpuSeconds(rig->hostProcess()).value_or(cpuBefore);
        state.SetIterationTime(wall);
        state.counters["p50_ms"] = percentile(admissions, 0.5);
        state.counters["p99_ms"] = percentile(admissions, 0.99);
        state.counters["admissions"] = static_cast<double>(admissions.size());
        state.counters["kept_out"] = keptOut;
        state.counters["host_cpu_pct"] = 100 * (cpuAfter - cpuBefore) / wall;
        if (flood) {
            state.counters["attacks_per_s"] = static_cast<double>(flood->attempts() - attemptsBefore) / wall;
            flood->stop();
            loop.runUntil([&] { return flood->isFinished(); }, stepLimit);
        }
        if (stalls) {
            state.counters["silent_per_s"] = static_cast<double>(stalls->counts().silentOpened) / wall;
            state.counters["first_initials_per_s"] =
                static_cast<double>(stalls->counts().firstInitialsSent) / wall;
            stalls->stop();
            loop.runUntil([&] { return stalls->isFinished(); }, stepLimit);
        }
        if (keptOut > 0) {
            state.SkipWithError("the paired client was kept out for 20 s");
            return;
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
    benchmark::RegisterBenchmark("pairedAdmission", pairedAdmission)
        ->ArgName("attack")
        ->Arg(0)
        ->Arg(1)
        ->Arg(2)
        ->Unit(benchmark::kSecond)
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
