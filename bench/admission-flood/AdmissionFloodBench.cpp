// The paired client's admission on loopback while hostile clients, each from its own 127.1.x.y
// address, attack the host's admission; the host's and the agent's programs run in their own
// processes (the remote-login rig), started once and shared by the runs.
//
//   pairedAdmission/attack:0  nothing else happens (the baseline)
//   pairedAdmission/attack:1  400 sources flood the host with admissions that fail (a credential it
//                             does not know), 8 at a time
//   pairedAdmission/attack:2  four sources hold silent connections (a new one as soon as the host
//                             ends theirs) and a fresh source sends a first Initial only every 10 ms
//   pairedAdmission/attack:3  four sources refresh a stalled handshake (its address proven, never
//                             finished) every 0.6 s
//   pairedAdmission/attack:4  eight sources hold silent connections, back as soon as they end
//   pairedAdmission/attack:5  eight sources send their admission request a byte every half second,
//                             back as soon as the host ends them
//   pairedAdmission/attack:6  3, 4 and 5 at once
//   pairedAdmission/attack:7  IPv6 neighbours: 20 addresses of the paired client's own /64 flood the
//                             host with failed admissions and four of them hold silent connections,
//                             while the client comes from another address of that /64
//
// Each runs for a minute (a short run, --benchmark_min_time below 0.1 s, for two seconds). Meanwhile
// the paired client comes in, closes and comes again, trying anew every 200 ms while the host turns
// it away. Reported: its admission time (from its first attempt to the host's admission answer,
// refusals included) at p50 and p99, how many admissions, the host's processor use in per cent of
// one core, and the attackers' pace. Without Xvfb each run is skipped. The program moves itself
// (and so the rig) into a network namespace of its own, whose loopback carries the /64 of case 7;
// where it cannot (not root), case 7 is skipped.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/remote-login/BenchmarkRig.hpp"
#include "tools/remote-login-demo/ClientLoop.hpp"
#include "tools/remote-login-demo/Percentile.hpp"
#include "tools/remote-login-demo/ProcessCpuTime.hpp"
#include "tools/remote-login-rig/RemoteLoginRig.hpp"
#include "tools/test-client/AdmissionAttacker.hpp"

namespace {

using namespace std::chrono_literals;
using remotelogin::percentile;
using testclient::loopbackSource;
using Clock = std::chrono::steady_clock;

bool shortRun = false;
bool hasNeighbourNetwork = false;
remotelogin::BenchmarkRig benchmarkRig;

const std::string neighbourClient = "2001:db8:1:2::b";
std::string neighbour(std::size_t index) {
    return "2001:db8:1:2::1:" + std::to_string(index + 1);
}
constexpr std::size_t neighbourCount = 20;

// A network namespace for this program and every program it starts, with lo up and the addresses
// of case 7 on it; false where it cannot be made.
bool enterNeighbourNetwork() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    const auto ip = [](const std::string& arguments) {
        return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
    };
    bool ok = ip("link set lo up") && ip("-6 addr add " + neighbourClient + "/64 dev lo nodad");
    for (std::size_t index = 0; ok && index < neighbourCount; ++index) {
        ok = ip("-6 addr add " + neighbour(index) + "/64 dev lo nodad");
    }
    return ok;
}

std::uint64_t steadyNanoseconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// One admission of the paired client, retried every 200 ms while refused: milliseconds from the
// first attempt to the host's answer, then the session is closed and the host given time to wind
// it down.
std::optional<double> admitOnce(remotelogin::ClientLoop& loop, remotelogin::RemoteLoginRig& rig,
                                bool neighbour) {
    const auto stepLimit = shortRun ? 10s : 20s;
    const auto started = steadyNanoseconds();
    const auto deadline = Clock::now() + stepLimit;
    for (;;) {
        testclient::TestClientOptions options;
        if (neighbour) {
            options.localAddress = neighbourClient;
        }
        try {
            auto client = loop.await(testclient::TestClient::connect(loop.executor(), rig.endpoint(neighbour),
                                                                     rig.credential(0), std::move(options)),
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
        loop.runFor(200ms);
    }
}

// The attackers of one case, and how their pace is reported.
struct Attackers {
    std::shared_ptr<testclient::AdmissionFlood> flood;
    std::shared_ptr<testclient::StallStream> silent;
    std::shared_ptr<testclient::HandshakeRefresher> stalls;
    std::shared_ptr<testclient::TrickleStream> trickles;

    void report(benchmark::State& state, double wall) const {
        if (flood) {
            state.counters["attacks_per_s"] = static_cast<double>(flood->attempts()) / wall;
        }
        if (silent) {
            state.counters["silent_per_s"] = static_cast<double>(silent->counts().silentOpened) / wall;
            state.counters["first_initials_per_s"] =
                static_cast<double>(silent->counts().firstInitialsSent) / wall;
        }
        if (stalls) {
            state.counters["stalls_per_s"] = static_cast<double>(stalls->handshakesBegun()) / wall;
            state.counters["stall_handshakes_per_s"] =
                static_cast<double>(stalls->hostPackets().handshakes) / wall;
        }
        if (trickles) {
            state.counters["trickles_per_s"] = static_cast<double>(trickles->connectionsOpened()) / wall;
        }
    }
    void stop(remotelogin::ClientLoop& loop) const {
        if (flood) {
            flood->stop();
        }
        if (silent) {
            silent->stop();
        }
        if (stalls) {
            stalls->stop();
        }
        if (trickles) {
            trickles->stop();
        }
        loop.runUntil(
            [&] {
                return (!flood || flood->isFinished()) && (!silent || silent->isFinished()) &&
                       (!stalls || stalls->isFinished()) && (!trickles || trickles->isFinished());
            },
            20s);
    }
};

std::vector<std::string> sources(std::size_t first, std::size_t count) {
    std::vector<std::string> result;
    for (std::size_t index = first; index < first + count; ++index) {
        result.push_back(loopbackSource(index));
    }
    return result;
}

Attackers startAttack(int attack, remotelogin::ClientLoop& loop, remotelogin::RemoteLoginRig& rig) {
    Attackers attackers;
    const auto executor = loop.executor();
    const auto host = rig.endpoint();
    const bool refresh = attack == 3 || attack == 6;
    const bool silent = attack == 4 || attack == 6;
    const bool trickle = attack == 5 || attack == 6;
    if (attack == 1) {
        attackers.flood = testclient::AdmissionFlood::start(executor, host, rig.unpairedCredential().copy(),
                                                            400, 8, 10'000);
    } else if (attack == 2) {
        attackers.silent = testclient::StallStream::start(executor, host, sources(20'000, 4), 10ms, 30'000);
    } else if (attack == 7) {
        std::vector<std::string> neighbours;
        for (std::size_t index = 0; index < neighbourCount; ++index) {
            neighbours.push_back(neighbour(index));
        }
        const auto host6 = rig.endpoint(true);
        attackers.flood = testclient::AdmissionFlood::start(executor, host6, rig.unpairedCredential().copy(),
                                                            neighbours, 4);
        attackers.silent = testclient::StallStream::start(
            executor, host6, {neighbours.begin(), neighbours.begin() + 4}, 0ms, 0);
    }
    // Each case from addresses of its own: the host still counts the failures of the case before.
    const std::size_t own = 40'000 + static_cast<std::size_t>(attack) * 3'000;
    if (refresh) {
        attackers.stalls = testclient::HandshakeRefresher::start(executor, host, sources(own, 4), 600ms);
    }
    if (silent) {
        attackers.silent = testclient::StallStream::start(executor, host, sources(own + 100, 8), 0ms, 0);
    }
    if (trickle) {
        attackers.trickles = testclient::TrickleStream::start(executor, host, sources(own + 200, 8), 500ms);
    }
    return attackers;
}

void pairedAdmission(benchmark::State& state) {
    const int attack = static_cast<int>(state.range(0));
    if (attack == 7 && !hasNeighbourNetwork) {
        state.SkipWithError("no network namespace for the IPv6 neighbours (needs root)");
        return;
    }
    auto* rig = benchmarkRig.get(state);
    if (rig == nullptr) {
        return;
    }
    const auto duration = shortRun ? 2s : 60s;
    remotelogin::ClientLoop loop;
    for (auto _ : state) {
        const auto attackers = startAttack(attack, loop, *rig);
        loop.runFor(shortRun ? 200ms : 1000ms);  // the attack under way first

        const auto cpuBefore = remotelogin::processCpuSeconds(rig->hostProcess()).value_or(0);
        const auto wallStarted = Clock::now();
        std::vector<double> admissions;
        int keptOut = 0;
        while (Clock::now() - wallStarted < duration) {
            if (auto time = admitOnce(loop, *rig, attack == 7)) {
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
        attackers.report(state, wall);
        attackers.stop(loop);
        if (keptOut > 0) {
            state.SkipWithError("the paired client was kept out");
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    hasNeighbourNetwork = enterNeighbourNetwork();
    shortRun = remotelogin::BenchmarkRig::isShortRun(argc, argv);
    benchmark::RegisterBenchmark("pairedAdmission", pairedAdmission)
        ->ArgName("attack")
        ->DenseRange(0, 7)
        ->Unit(benchmark::kSecond)
        ->Iterations(1)
        ->UseManualTime();
    return benchmarkRig.runBenchmarks(argc, argv);
}
