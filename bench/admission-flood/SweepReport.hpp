#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bench/admission-flood/HostMemory.hpp"
#include "tools/remote-login-rig/HostListenerCounts.hpp"
#include "tools/test-client/AttackWave.hpp"

namespace admissionsweep {

// The owner's admissions on one path with no attack: the yardstick of the cells on that path.
struct BaselineRow {
    std::string name;
    std::vector<double> admissions;
    int tries = 0;
    double p50() const;
};

// What the owner's other device did while the owner's tries were timed.
struct OtherDeviceCounts {
    std::uint64_t attempts = 0;
    std::uint64_t admissions = 0;
};

// The most resident memory the host's program may reach in any run.
inline constexpr double hostMemoryLimitMb = 100;

// What the host's listeners counted over a run: their counts when its waves started and when they
// were last read before the waves stopped (see remotelogin::HostListenerCounts).
struct HostSeen {
    std::optional<remotelogin::HostListenerCounts> before;
    std::optional<remotelogin::HostListenerCounts> after;

    double seconds() const;
    // Per second over the run; nothing without both readings of one program.
    std::optional<double> retriesRate() const;
    std::optional<double> acceptedRate() const;
    // Retries plus accepted connections a second: the new connections the host saw.
    std::optional<double> newConnectionsRate() const;
    // Over the run, for the tables ("-" without both readings).
    std::string invalidTokensRefused() const;
    std::string spentTokensRefused() const;
};

// One cell: the owner's admissions while a wave attacks, what the host spent, what the wave did.
struct CellRow {
    std::string name;
    double targetRate = 0;
    std::vector<double> admissions;
    int tries = 0;
    // Connection attempts over all the tries.
    int attempts = 0;
    // 2 x the unattacked p50 on the same path + 1 s.
    double boundMs = 0;
    double hostCpuPercent = 0;
    std::optional<ResidentMemory> hostMemory;
    testclient::AttackWaveCounts wave;
    double achievedRate = 0;
    std::size_t waveThreads = 0;
    // Failures of its own the host counted before the owner's tries, when the cell gave it some.
    std::optional<int> ownFailures;
    // Why the owner's last failed attempt failed, when one did.
    std::string lastFailure;
    // The owner's admission from its home network before the cell's tries, when the cell has one
    // (nothing inside when it was kept out).
    std::optional<std::optional<double>> homeAdmission;
    std::optional<OtherDeviceCounts> otherDevice;
    HostSeen hostSeen;

    double p50() const;
    // The waves' connections a second that the host answered at all (a Retry, a handshake or a
    // refusal), over the time the waves ran.
    double hostAnsweredRate() const;
    double p99() const;
    bool withinBound() const;
    // The requirements the cell missed, each said in a few words: an owner kept out, a p50 beyond
    // the bound, the host's memory at or above hostMemoryLimitMb. Empty when it met them all.
    std::vector<std::string> misses() const;
};

// The host's handshake pool kept full by stalls.
struct PoolRow {
    std::string name;
    double seconds = 0;
    double achievedRate = 0;
    testclient::AttackWaveCounts wave;
    std::optional<ResidentMemory> before;
    std::optional<ResidentMemory> full;
    std::optional<ResidentMemory> settled;
    double hostCpuSeconds = 0;
    HostSeen hostSeen;
};

// Markdown tables, one row per baseline, cell and pool run: a summary of each cell, its details,
// the pool runs, and the cells that missed a requirement.
void printReport(std::ostream& out, const std::vector<BaselineRow>& baselines,
                 const std::vector<CellRow>& cells, const std::vector<PoolRow>& pools);

}  // namespace admissionsweep
