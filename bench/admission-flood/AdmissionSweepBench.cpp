// The owner's admission while waves of hostile connections attack the host's admission, swept over
// what the attackers do, how fast, from which addresses, and the owner's network path. The host's
// and the agent's real programs run in their own processes (the remote-login rig), started once and
// shared by every run; the program first moves itself into a network namespace of its own (see
// SweepNetwork), and skips every run with the reason when it cannot (it needs root).
//
//   sweep/<behaviour>/rate:<r>/space:<s>/path:<p>
//     behaviour  stall, resending_stall, silent, close_early, trickle, wrong_request (see
//                testclient::AttackBehaviour)
//     r          new hostile connections a second
//     s          v6: each from a fresh /64 of one /48; v4: 256 addresses in 256 /24s, round-robin
//                (every behaviour but resending_stall at 20, 100 and 500 a second);
//                v6_owner64: each from a fresh address of the owner's own /64, as its neighbours
//                on a hotel, campus or hotspot network (stall, silent, resending_stall at 5, 20
//                and 100 a second);
//                v4_owner_nat: each from the owner's own IPv4 address on a port of its own, as its
//                neighbours behind a home router or a carrier-grade NAT (stall, silent,
//                resending_stall at 2 and 20 a second);
//                v4_crowd2000, v6_crowd2000: 2,000 fresh /24s or /32s, one address each,
//                round-robin (resending_stall and silent at 100 and 500 a second)
//     p          the owner's path, one way each way: 0ms, 50ms, 400ms, 400ms_loss4 (4 % lost each way)
//   sweep/mix/rate:<r>/space:<s>/path:<p>
//     every behaviour of the first sweep at once, each at a fifth of the rate from the same source
//     space, against an owner that is a stranger with two failures of its own: on each try it
//     comes from a network the host has never admitted a client from, and sends two session
//     requests with a credential the host does not know (both counted against its address) before
//     its try is timed
//   sweep/owner_away/<behaviour>/rate:20/space:v6_owner64/path:<p>
//     the owner is admitted once from its home /64; then its neighbours there flood (silent
//     finished handshakes, or stalls) while its tries are timed from a network of its own the host
//     has never seen, a new one on each try
//   sweep/two_devices/space:v4_owner_nat/path:<p>
//     two paired devices of the owner behind one IPv4 address: the other one keeps trying while the
//     owner's tries are timed, as a person's second device does: it closes its session each time it
//     comes in and leaves the host alone for 2 s before it tries again (the host serves one session
//     at a time, so an owner's try may still wait out the other device's session); the bound is
//     that of every other cell
//   sweep/handshake_pool/rate:500/space:v6
//     stalls at 500 a second keep the host's handshake pool full: its resident memory then, and its
//     processor time per handshake it began
//   sweep/neighbours_and_crowd/rate:<r>/space:v6_owner64+v6_crowd2000/path:<p>
//     two waves at once, both started 10 s before the owner's first try: stalls at 5 a second from
//     fresh addresses of the owner's own /64, and resending stalls at r (400, 480) a second from a
//     crowd of 2,000 /32s, each holding the host's Retry 800 ms before it comes back with the token;
//     the owner tries from its own address in that /64, over 50ms, 300ms (only these cells) or 400ms,
//     admitted from it once just before the waves start, as a person is at home (a source the host
//     has never seen is one of the crowd to it, and 480 a second is more than the host can hold a
//     place for each of: such an owner takes its chances with the crowd, as the README says)
//   sweep/replayed_hello/rate:<r>/space:v6_fresh32/path:<p>
//     stalls that cost the attacker no handshake cryptography (testclient::ReplayedClientHello): one
//     real ClientHello, captured once, sent in Initials the attacker writes itself, each connection
//     from a /32 no earlier one used (all of sixteen /16s), holding the Retry 700 ms, then sending
//     the hello again with the token and nothing more; 1,000 a second over 400ms, 1,500 over 50ms
//
// A cell starts its wave, lets it run (--sweep_warmup_ms, 1500; resending stalls until the host has
// ended the first of them too, at most 8 s, as the host holds fewer of them before), then times the
// owner's tries (--sweep_tries, 5): each from the first connection attempt to the host's admission
// answer, trying again 200 ms after every failed attempt and giving up after --sweep_give_up_ms
// (20000); each admitted session is closed and the host left to forget it before the next try.
// Before the first cell on a path the owner's tries on it are timed with no attack: a cell's bound
// is twice that p50 plus a second. Between runs the host is left alone for --sweep_settle_ms (6000)
// to drop what the last wave left it holding (two minutes before a cell of the owner's neighbours
// and a crowd, see below). --sweep_pool_ms (6000, longer than the host's handshake deadline today)
// is the length of the pool run and --sweep_wave_threads (0: by the rate) the threads of each wave.
// Beside the rate the waves kept up, the table gives the rate of their connections the host
// answered (a Retry, a handshake or a refusal), and the host's own count of new connections a
// second over the same time: the Retries its listeners sent plus the connections they accepted (a
// connection that proved its address counts in both), as the host's program keeps them in its
// runtime directory (remotelogin::HostListenerCounts). The tables come at the end, in Markdown,
// with the cells that missed a requirement: every try admitted, the p50 within its bound, and the
// host's resident memory under 100 MB.
//
// A slice: --benchmark_filter='sweep/stall/rate:100/space:.*/path:(0ms|50ms)/' (Google Benchmark
// adds "/iterations:1/manual_time" to each name, so a slash ends the path), or
// --benchmark_filter='neighbours_and_crowd|replayed_hello' for the last two groups. A short run
// (--benchmark_min_time below 0.1 s, as CI runs every benchmark) runs one small cell, one small mixed
// cell, one small cell of the owner's /64 neighbours and a short pool run, with two tries each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/admission-flood/HostMemory.hpp"
#include "bench/admission-flood/SweepNetwork.hpp"
#include "bench/admission-flood/SweepReport.hpp"
#include "bench/remote-login/BenchmarkRig.hpp"
#include "tools/remote-login-demo/ClientLoop.hpp"
#include "tools/remote-login-demo/ProcessCpuTime.hpp"
#include "tools/remote-login-rig/DeviceKeepsTrying.hpp"
#include "tools/remote-login-rig/OwnerPath.hpp"
#include "tools/remote-login-rig/OwnerTries.hpp"
#include "tools/test-client/AttackWave.hpp"

namespace {

using namespace std::chrono_literals;
using admissionsweep::SweepNetwork;
using remotelogin::OwnerPath;
using testclient::AttackBehaviour;
using Clock = std::chrono::steady_clock;

struct Settings {
    int tries = 5;
    std::chrono::milliseconds warmUp{1'500};
    std::chrono::milliseconds settle{6'000};
    std::chrono::milliseconds giveUp{20'000};
    std::chrono::milliseconds poolRun{6'000};
    // Threads of each wave; 0 for as many as its rate needs (see AttackWaveOptions).
    std::size_t waveThreads = 0;
    // After the warm-up, resending stalls run until the host has ended the first of them (until
    // then the host holds more of them each moment than it ever will after), at most this long.
    std::chrono::milliseconds steadyResendsWithin{8'000};
};

// Who the owner is in a cell, and how its tries go.
enum class OwnerRole {
    // From the cell's owner address on every try.
    atHome,
    // From a new network on each try, with two failures of its own before it.
    stranger,
    // Admitted once from its home /64, then from a new network of its own on each try.
    awayFromHome,
    // From the cell's owner address on every try, where it was admitted once before the waves.
    atHomeAdmittedBefore,
    // From the cell's owner address while another device of its own behind it keeps trying.
    besideAnotherDevice,
};

// One wave of a cell that plans its waves itself.
struct WavePlan {
    AttackBehaviour behaviour;
    double rate;
    testclient::SourceSpace sources;
    // How long its connections hold the host's Retry; nothing for the behaviour's own.
    std::optional<std::chrono::milliseconds> retryHold;
};

struct Cell {
    std::string name;
    // One wave each, sharing the rate; none for a cell whose only other party is the owner's.
    std::vector<AttackBehaviour> behaviours;
    double rate;
    // The owner's address family, and the baseline its bound comes from.
    bool ipv6;
    OwnerPath path;
    // Picks the cell's owner addresses (see SweepNetwork).
    std::size_t index;
    testclient::SourceSpace sources;
    OwnerRole role = OwnerRole::atHome;
    // The waves, for a cell that plans them itself (else one per behaviour, sharing rate and sources).
    std::vector<WavePlan> waves = {};
    // How long the waves run before the owner's first try, for a cell that says (else the warm-up,
    // and for resending stalls the wait until the host ended one).
    std::optional<std::chrono::milliseconds> lead = {};
    // How long the host is left alone before the cell at least (else --sweep_settle_ms).
    std::chrono::milliseconds settleBefore{0};
};

// What the owner's tries in a cell came to.
struct OwnerOutcome {
    std::vector<remotelogin::OwnerTry> tries;
    // Failures of its own the host counted before the tries (stranger owners only).
    int ownFailures = 0;
};

Settings settings;
std::string networkFailure;
remotelogin::BenchmarkRig benchmarkRig;
std::vector<admissionsweep::BaselineRow> baselines;
std::map<std::string, double> baselineP50;
std::vector<admissionsweep::CellRow> cellRows;
std::vector<admissionsweep::PoolRow> poolRows;
// When the last wave ended: the host may still hold what it left.
std::optional<Clock::time_point> lastWaveEnded;

remotelogin::ClientLoop& clientLoop() {
    // Conditions that ask the host's status cost a call to another process: looked at every 5 ms.
    static remotelogin::ClientLoop loop(nullptr, 5ms);
    return loop;
}

const std::vector<OwnerPath>& paths() {
    static const std::vector<OwnerPath> all{
        {"0ms", 0ms, 0}, {"50ms", 50ms, 0}, {"400ms", 400ms, 0}, {"400ms_loss4", 400ms, 0.04}};
    return all;
}

// Paths beside the grid's, for the cells that name them.
const std::vector<OwnerPath>& otherPaths() {
    static const std::vector<OwnerPath> all{{"300ms", 300ms, 0}};
    return all;
}

const OwnerPath& pathNamed(const std::string& name) {
    for (const auto* list : {&paths(), &otherPaths()}) {
        for (const auto& path : *list) {
            if (path.name == name) {
                return path;
            }
        }
    }
    throw std::invalid_argument("no owner path " + name);
}

std::string familyName(bool ipv6) {
    return ipv6 ? "v6" : "v4";
}

std::string rateName(double rate) {
    return std::to_string(static_cast<int>(rate));
}

void letHostSettle(remotelogin::ClientLoop& loop, std::chrono::milliseconds atLeast = 0ms) {
    if (lastWaveEnded) {
        const auto until = *lastWaveEnded + std::max(settings.settle, atLeast);
        if (Clock::now() < until) {
            loop.runFor(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
        }
    }
    lastWaveEnded.reset();
}

std::vector<remotelogin::OwnerTry> ownerTries(remotelogin::ClientLoop& loop, remotelogin::RemoteLoginRig& rig,
                                              const OwnerPath& path, bool ipv6, std::size_t index) {
    remotelogin::OwnerTries owner(loop, rig, path, ipv6, SweepNetwork::owner(ipv6, index), index);
    std::vector<remotelogin::OwnerTry> tries;
    for (int count = 0; count < settings.tries; ++count) {
        tries.push_back(owner.tryOnce(settings.giveUp));
    }
    return tries;
}

// The owner's unattacked p50 on `path`, timed the first time a cell needs it.
double baseline(remotelogin::ClientLoop& loop, remotelogin::RemoteLoginRig& rig, const OwnerPath& path,
                bool ipv6) {
    const auto name = "space:" + familyName(ipv6) + "/path:" + path.name;
    if (const auto known = baselineP50.find(name); known != baselineP50.end()) {
        return known->second;
    }
    letHostSettle(loop);
    admissionsweep::BaselineRow row;
    row.name = name;
    for (const auto& attempt : ownerTries(loop, rig, path, ipv6, 0)) {
        ++row.tries;
        if (attempt.admittedAfter) {
            row.admissions.push_back(*attempt.admittedAfter);
        }
    }
    baselines.push_back(row);
    return baselineP50[name] = row.p50();
}

// The owner on a network of its own the host has never seen, on each try; when `failsFirst`, it
// fails twice (a credential the host does not know) before it tries.
OwnerOutcome ownerTriesFromNewNetworks(remotelogin::ClientLoop& loop, remotelogin::RemoteLoginRig& rig,
                                       const OwnerPath& path, bool ipv6, std::size_t index, bool failsFirst) {
    OwnerOutcome outcome;
    for (int count = 0; count < settings.tries; ++count) {
        const auto attempt = static_cast<std::size_t>(count);
        remotelogin::OwnerTries owner(loop, rig, path, ipv6,
                                      SweepNetwork::strangerOwner(ipv6, index, attempt),
                                      index * SweepNetwork::strangerTries + attempt);
        for (int failure = 0; failsFirst && failure < 2; ++failure) {
            outcome.ownFailures += owner.failOnce(settings.giveUp) ? 1 : 0;
        }
        outcome.tries.push_back(owner.tryOnce(settings.giveUp));
    }
    return outcome;
}

std::unique_ptr<testclient::AttackWave> startWave(
    remotelogin::RemoteLoginRig& rig, AttackBehaviour behaviour, double rate,
    const testclient::SourceSpace& sources, std::uint64_t firstSource = 0,
    std::optional<std::chrono::milliseconds> retryHold = std::nullopt) {
    testclient::AttackWaveOptions options;
    options.retryHold = retryHold;
    options.host = rig.endpoint(sources.isIPv6());
    options.behaviour = behaviour;
    options.connectionsPerSecond = rate;
    options.sources = sources;
    options.unknownCredential =
        std::make_shared<const olvista::PairingCredential>(rig.unpairedCredential().copy());
    options.threads = settings.waveThreads;
    options.firstSource = firstSource;
    return testclient::AttackWave::start(std::move(options));
}

// The waves of a cell, one per behaviour, each at its share of the rate and from its own part of
// the cell's source space (a fifth of the /64s; the 256 IPv4 addresses interleaved).
std::vector<std::unique_ptr<testclient::AttackWave>> startWaves(remotelogin::RemoteLoginRig& rig,
                                                                const Cell& cell) {
    std::vector<std::unique_ptr<testclient::AttackWave>> waves;
    for (const auto& plan : cell.waves) {
        waves.push_back(startWave(rig, plan.behaviour, plan.rate, plan.sources, 0, plan.retryHold));
    }
    const auto count = cell.behaviours.size();
    if (count == 0) {
        return waves;
    }
    const std::uint64_t spacing = cell.sources.size() / count;
    for (std::size_t wave = 0; wave < count; ++wave) {
        waves.push_back(startWave(rig, cell.behaviours[wave], cell.rate / static_cast<double>(count),
                                  cell.sources, wave * spacing));
    }
    return waves;
}

testclient::AttackWaveCounts sum(const std::vector<std::unique_ptr<testclient::AttackWave>>& waves) {
    testclient::AttackWaveCounts total;
    for (const auto& wave : waves) {
        const auto counts = wave->counts();
        total.started += counts.started;
        total.retries += counts.retries;
        total.hostHandshakes += counts.hostHandshakes;
        total.handshakesCompleted += counts.handshakesCompleted;
        total.refused += counts.refused;
        total.unanswered += counts.unanswered;
        total.resent += counts.resent;
        total.endedByHost += counts.endedByHost;
        total.requestsRejected += counts.requestsRejected;
        total.bytesTrickled += counts.bytesTrickled;
        total.skippedAtCap += counts.skippedAtCap;
        total.unbindable += counts.unbindable;
        total.open += counts.open;
        total.mostOpen = std::max(total.mostOpen, counts.mostOpen);
    }
    return total;
}

// Stops the waves and waits until their connections are gone (each is counted as it ends); the
// host is then left alone a while.
void endWaves(remotelogin::ClientLoop& loop, std::vector<std::unique_ptr<testclient::AttackWave>>& waves) {
    for (auto& wave : waves) {
        wave->stop();
    }
    loop.runUntil(
        [&] {
            return std::all_of(waves.begin(), waves.end(),
                               [](const auto& wave) { return wave->isFinished(); });
        },
        20s);
    lastWaveEnded = Clock::now();
}

void runCell(benchmark::State& state, const Cell& cell) {
    if (!networkFailure.empty()) {
        state.SkipWithError(("no network of its own: " + networkFailure).c_str());
        return;
    }
    auto* rig = benchmarkRig.get(state);
    if (rig == nullptr) {
        return;
    }
    auto& loop = clientLoop();
    for (auto _ : state) {
        letHostSettle(loop, cell.settleBefore);
        const double unattacked = baseline(loop, *rig, cell.path, cell.ipv6);
        const auto host = rig->hostProcess();
        admissionsweep::resetPeakResidentMemory(host);
        const auto cpuBefore = remotelogin::processCpuSeconds(host).value_or(0);
        const auto started = Clock::now();

        admissionsweep::CellRow row;
        row.name = cell.name;
        row.targetRate = cell.rate;
        if (!cell.waves.empty()) {
            row.targetRate = 0;
            for (const auto& plan : cell.waves) {
                row.targetRate += plan.rate;
            }
        }
        row.boundMs = 2 * unattacked + 1'000;
        if (cell.role == OwnerRole::awayFromHome || cell.role == OwnerRole::atHomeAdmittedBefore) {
            const bool ipv6 = cell.role == OwnerRole::awayFromHome || cell.ipv6;
            remotelogin::OwnerTries home(loop, *rig, cell.path, ipv6, SweepNetwork::owner(ipv6, cell.index),
                                         cell.index);
            row.homeAdmission = home.tryOnce(settings.giveUp).admittedAfter;
        }
        row.hostSeen.before = rig->hostListenerCounts();
        auto waves = startWaves(*rig, cell);
        std::shared_ptr<remotelogin::DeviceKeepsTrying> otherDevice;
        if (cell.role == OwnerRole::besideAnotherDevice) {
            otherDevice = remotelogin::DeviceKeepsTrying::start(loop, *rig, cell.path, cell.ipv6,
                                                                SweepNetwork::owner(cell.ipv6, cell.index), 1,
                                                                cell.index * 1'000 + 500);
        }
        if (cell.lead) {
            loop.runFor(*cell.lead);
        } else {
            loop.runFor(settings.warmUp);
            loop.runUntil(
                [&] {
                    return std::all_of(waves.begin(), waves.end(), [](const auto& wave) {
                        return wave->options().behaviour != AttackBehaviour::resendingStall ||
                               wave->counts().endedByHost > 0;
                    });
                },
                settings.steadyResendsWithin);
        }

        OwnerOutcome owner;
        switch (cell.role) {
            case OwnerRole::stranger:
                owner = ownerTriesFromNewNetworks(loop, *rig, cell.path, cell.ipv6, cell.index, true);
                row.ownFailures = owner.ownFailures;
                break;
            case OwnerRole::awayFromHome:
                owner = ownerTriesFromNewNetworks(loop, *rig, cell.path, true, cell.index, false);
                break;
            case OwnerRole::atHome:
            case OwnerRole::atHomeAdmittedBefore:
            case OwnerRole::besideAnotherDevice:
                owner.tries = ownerTries(loop, *rig, cell.path, cell.ipv6, cell.index);
                break;
        }
        for (const auto& attempt : owner.tries) {
            ++row.tries;
            row.attempts += attempt.attempts;
            if (attempt.admittedAfter) {
                row.admissions.push_back(*attempt.admittedAfter);
            }
            if (attempt.attempts > 1 || !attempt.admittedAfter) {
                row.lastFailure = attempt.lastFailure;
            }
        }
        const double wall = std::chrono::duration<double>(Clock::now() - started).count();
        row.hostCpuPercent =
            100 * (remotelogin::processCpuSeconds(host).value_or(cpuBefore) - cpuBefore) / wall;
        row.hostMemory = admissionsweep::residentMemory(host);
        if (otherDevice) {
            otherDevice->stop();
            loop.runUntil([&] { return otherDevice->isFinished(); }, 20s);
            row.otherDevice = admissionsweep::OtherDeviceCounts{otherDevice->counts().attempts,
                                                                otherDevice->counts().admissions};
        }
        row.hostSeen.after = rig->hostListenerCounts();
        for (const auto& wave : waves) {
            row.achievedRate += wave->achievedRate();
            row.waveThreads += wave->threadCount();
        }
        endWaves(loop, waves);
        row.wave = sum(waves);
        waves.clear();

        state.SetIterationTime(wall);
        state.counters["p50_ms"] = row.p50();
        state.counters["p99_ms"] = row.p99();
        state.counters["admitted"] = static_cast<double>(row.admissions.size());
        state.counters["bound_ms"] = row.boundMs;
        state.counters["host_cpu_pct"] = row.hostCpuPercent;
        state.counters["host_rss_mb"] = row.hostMemory ? row.hostMemory->now : 0;
        state.counters["wave_per_s"] = row.achievedRate;
        state.counters["host_answered_per_s"] = row.hostAnsweredRate();
        state.counters["host_seen_per_s"] = row.hostSeen.newConnectionsRate().value_or(0);
        state.counters["host_handshakes"] = static_cast<double>(row.wave.hostHandshakes);
        cellRows.push_back(row);
        if (const auto missed = row.misses(); !missed.empty()) {
            std::string reason;
            for (const auto& miss : missed) {
                reason += (reason.empty() ? "" : "; ") + miss;
            }
            state.SkipWithError(reason.c_str());
        }
    }
}

void runPool(benchmark::State& state, std::size_t index) {
    if (!networkFailure.empty()) {
        state.SkipWithError(("no network of its own: " + networkFailure).c_str());
        return;
    }
    auto* rig = benchmarkRig.get(state);
    if (rig == nullptr) {
        return;
    }
    auto& loop = clientLoop();
    for (auto _ : state) {
        letHostSettle(loop);
        const auto host = rig->hostProcess();
        admissionsweep::PoolRow row;
        row.name = "handshake_pool/rate:500/space:v6";
        row.before = admissionsweep::residentMemory(host);
        admissionsweep::resetPeakResidentMemory(host);
        const auto cpuBefore = remotelogin::processCpuSeconds(host).value_or(0);
        const auto started = Clock::now();
        std::vector<std::unique_ptr<testclient::AttackWave>> waves;
        row.hostSeen.before = rig->hostListenerCounts();
        waves.push_back(startWave(*rig, AttackBehaviour::stall, 500, SweepNetwork::freshSlash64s(index)));
        loop.runFor(settings.poolRun);
        row.hostSeen.after = rig->hostListenerCounts();
        row.full = admissionsweep::residentMemory(host);
        row.hostCpuSeconds = remotelogin::processCpuSeconds(host).value_or(cpuBefore) - cpuBefore;
        row.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        row.wave = waves.front()->counts();
        row.achievedRate = waves.front()->achievedRate();
        endWaves(loop, waves);
        waves.clear();
        letHostSettle(loop);
        row.settled = admissionsweep::residentMemory(host);

        state.SetIterationTime(row.seconds);
        state.counters["host_rss_full_mb"] = row.full ? row.full->now : 0;
        state.counters["host_seen_per_s"] = row.hostSeen.newConnectionsRate().value_or(0);
        state.counters["host_handshakes"] = static_cast<double>(row.wave.hostHandshakes);
        state.counters["host_cpu_ms_per_handshake"] =
            row.wave.hostHandshakes > 0
                ? 1'000 * row.hostCpuSeconds / static_cast<double>(row.wave.hostHandshakes)
                : 0;
        poolRows.push_back(row);
    }
}

// Takes the sweep's own flags (--sweep_<name>=<value>) off the command line.
void takeSettings(int& argc, char** argv) {
    int kept = 1;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        const auto value = [&](const char* flag) -> std::optional<long> {
            const std::string prefix = std::string("--sweep_") + flag + "=";
            if (argument.rfind(prefix, 0) != 0) {
                return std::nullopt;
            }
            return std::stol(argument.substr(prefix.size()));
        };
        if (const auto tries = value("tries")) {
            settings.tries = static_cast<int>(*tries);
        } else if (const auto warmUp = value("warmup_ms")) {
            settings.warmUp = std::chrono::milliseconds(*warmUp);
        } else if (const auto settle = value("settle_ms")) {
            settings.settle = std::chrono::milliseconds(*settle);
        } else if (const auto giveUp = value("give_up_ms")) {
            settings.giveUp = std::chrono::milliseconds(*giveUp);
        } else if (const auto pool = value("pool_ms")) {
            settings.poolRun = std::chrono::milliseconds(*pool);
        } else if (const auto threads = value("wave_threads")) {
            settings.waveThreads = static_cast<std::size_t>(*threads);
        } else {
            argv[kept++] = argv[index];
        }
    }
    argc = kept;
}

// Every cell, in the order it runs, each with addresses of its own: the first sweep, the pool run
// (which takes the index after it), the mixed cells, then the owner's neighbours, the crowds, the
// owner away from home, the owner's two devices, the neighbours beside a crowd and the replayed
// hellos.
struct Grid {
    std::vector<Cell> cells;
    std::size_t poolIndex = 0;
};

Grid grid() {
    Grid grid;
    auto& cells = grid.cells;
    SweepNetwork::IPv4Blocks blocks;
    std::size_t index = 1;
    const auto name = [](const std::string& what, double rate, const std::string& space,
                         const OwnerPath& path) {
        return "sweep/" + what + "/rate:" + rateName(rate) + "/space:" + space + "/path:" + path.name;
    };
    for (const auto behaviour : {AttackBehaviour::stall, AttackBehaviour::silent, AttackBehaviour::closeEarly,
                                 AttackBehaviour::trickle, AttackBehaviour::wrongRequest}) {
        for (const double rate : {20.0, 100.0, 500.0}) {
            for (const bool ipv6 : {true, false}) {
                for (const auto& path : paths()) {
                    const auto sources = ipv6 ? SweepNetwork::freshSlash64s(index) : blocks.roundRobin();
                    cells.push_back({name(std::string(testclient::attackBehaviourName(behaviour)), rate,
                                          familyName(ipv6), path),
                                     {behaviour},
                                     rate,
                                     ipv6,
                                     path,
                                     index++,
                                     sources});
                }
            }
        }
    }
    grid.poolIndex = index++;
    for (const double rate : {20.0, 100.0, 500.0}) {
        for (const bool ipv6 : {true, false}) {
            for (const auto& path : paths()) {
                const auto sources = ipv6 ? SweepNetwork::freshSlash64s(index) : blocks.roundRobin();
                cells.push_back(
                    {name("mix", rate, familyName(ipv6), path),
                     {AttackBehaviour::stall, AttackBehaviour::silent, AttackBehaviour::closeEarly,
                      AttackBehaviour::trickle, AttackBehaviour::wrongRequest},
                     rate,
                     ipv6,
                     path,
                     index,
                     sources,
                     OwnerRole::stranger});
                ++index;
            }
        }
    }
    const auto stalls = {AttackBehaviour::stall, AttackBehaviour::silent, AttackBehaviour::resendingStall};
    for (const auto behaviour : stalls) {
        for (const double rate : {5.0, 20.0, 100.0}) {
            for (const auto& path : paths()) {
                cells.push_back(
                    {name(std::string(testclient::attackBehaviourName(behaviour)), rate, "v6_owner64", path),
                     {behaviour},
                     rate,
                     true,
                     path,
                     index,
                     SweepNetwork::ownerSlash64Neighbours(index)});
                ++index;
            }
        }
    }
    for (const auto behaviour : stalls) {
        for (const double rate : {2.0, 20.0}) {
            for (const auto& path : paths()) {
                cells.push_back({name(std::string(testclient::attackBehaviourName(behaviour)), rate,
                                      "v4_owner_nat", path),
                                 {behaviour},
                                 rate,
                                 false,
                                 path,
                                 index,
                                 SweepNetwork::ownerNatNeighbours(index)});
                ++index;
            }
        }
    }
    std::size_t ipv6Crowds = 0;
    for (const bool ipv6 : {false, true}) {
        for (const auto behaviour : {AttackBehaviour::resendingStall, AttackBehaviour::silent}) {
            for (const double rate : {100.0, 500.0}) {
                for (const auto& path : paths()) {
                    const auto sources = ipv6 ? SweepNetwork::ipv6Crowd(ipv6Crowds++) : blocks.crowd();
                    cells.push_back({name(std::string(testclient::attackBehaviourName(behaviour)), rate,
                                          familyName(ipv6) + "_crowd2000", path),
                                     {behaviour},
                                     rate,
                                     ipv6,
                                     path,
                                     index++,
                                     sources});
                }
            }
        }
    }
    for (const auto behaviour : {AttackBehaviour::silent, AttackBehaviour::stall}) {
        for (const auto& path : paths()) {
            cells.push_back({"sweep/owner_away/" + std::string(testclient::attackBehaviourName(behaviour)) +
                                 "/rate:20/space:v6_owner64/path:" + path.name,
                             {behaviour},
                             20,
                             true,
                             path,
                             index,
                             SweepNetwork::ownerSlash64Neighbours(index),
                             OwnerRole::awayFromHome});
            ++index;
        }
    }
    for (const auto& path : paths()) {
        cells.push_back({"sweep/two_devices/space:v4_owner_nat/path:" + path.name,
                         {},
                         0,
                         false,
                         path,
                         index,
                         SweepNetwork::ownerNatNeighbours(index),
                         OwnerRole::besideAnotherDevice});
        ++index;
    }
    // The owner's neighbours and a crowd whose resends come back slowly, both well under way before
    // the owner tries.
    for (const double rate : {400.0, 480.0}) {
        for (const auto* pathName : {"50ms", "300ms", "400ms"}) {
            const auto& path = pathNamed(pathName);
            Cell cell{name("neighbours_and_crowd", rate, "v6_owner64+v6_crowd2000", path),
                      {},
                      rate,
                      true,
                      path,
                      index,
                      SweepNetwork::ownerSlash64Neighbours(index),
                      OwnerRole::atHomeAdmittedBefore};
            cell.waves = {
                {AttackBehaviour::stall, 5, SweepNetwork::ownerSlash64Neighbours(index), std::nullopt},
                {AttackBehaviour::resendingStall, rate, SweepNetwork::ipv6Crowd(ipv6Crowds++), 800ms}};
            cell.lead = 10s;
            // The owner shares its /32 with the neighbours of every earlier cell, as a customer of
            // the same provider would, and the host weighs what a network wasted within the last
            // minute (and part of the minute before): the cell starts once the host has forgotten
            // them, so that it times the owner beside its own neighbours and crowd alone. (An owner
            // whose provider's other networks wasted places lately weighs more than a crowd of
            // strangers, as the README says.)
            cell.settleBefore = 2min;
            cells.push_back(std::move(cell));
            ++index;
        }
    }
    std::size_t freshSlash32Runs = 0;
    for (const auto& [rate, pathName] : {std::pair{1'000.0, "400ms"}, std::pair{1'500.0, "50ms"}}) {
        const auto& path = pathNamed(pathName);
        const auto sources = SweepNetwork::freshSlash32s(freshSlash32Runs++);
        Cell cell{name("replayed_hello", rate, "v6_fresh32", path), {}, rate, true, path, index, sources};
        cell.waves = {{AttackBehaviour::replayedHello, rate, sources,
                       testclient::AttackWaveOptions::replayedHelloRetryHold}};
        cells.push_back(std::move(cell));
        ++index;
    }
    return grid;
}

void registerRun(const std::string& name, std::function<void(benchmark::State&)> run) {
    benchmark::RegisterBenchmark(name.c_str(), std::move(run))
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
}

}  // namespace

int main(int argc, char** argv) {
    networkFailure = SweepNetwork::enter();
    const bool shortRun = remotelogin::BenchmarkRig::isShortRun(argc, argv);
    if (shortRun) {
        settings = {2, 500ms, 500ms, 10s, 1s, 0, 0ms};
    }
    takeSettings(argc, argv);
    if (static_cast<std::size_t>(settings.tries) > SweepNetwork::strangerTries) {
        std::cerr << "the mixed cells and the owner away from home take at most "
                  << SweepNetwork::strangerTries << " tries\n";
        return 2;
    }
    const auto all = grid();
    bool poolRegistered = false;
    for (const auto& cell : all.cells) {
        // The pool run goes between the first sweep and the mixed cells, as its index does.
        if (!poolRegistered && cell.index > all.poolIndex) {
            registerRun("sweep/handshake_pool/rate:500/space:v6",
                        [index = all.poolIndex](benchmark::State& state) { runPool(state, index); });
            poolRegistered = true;
        }
        // A short run shows that a cell still works with the slowest attacker and the fastest path,
        // that the owner as a stranger fails on its own, and that its neighbours resend.
        if (!shortRun || cell.name == "sweep/stall/rate:20/space:v4/path:0ms" ||
            cell.name == "sweep/mix/rate:20/space:v4/path:0ms" ||
            cell.name == "sweep/resending_stall/rate:5/space:v6_owner64/path:0ms") {
            registerRun(cell.name, [cell](benchmark::State& state) { runCell(state, cell); });
        }
    }
    const int status = benchmarkRig.runBenchmarks(argc, argv);
    admissionsweep::printReport(std::cout, baselines, cellRows, poolRows);
    return status;
}
