#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bench/admission-flood/HostMemory.hpp"
#include "tools/test-client/AttackWave.hpp"

namespace admissionsweep {

// The owner's admissions on one path with no attack: the yardstick of the cells on that path.
struct BaselineRow {
    std::string name;
    std::vector<double> admissions;
    int tries = 0;
    double p50() const;
};

// One cell: the owner's admissions while a wave attacks, what the host spent, what the wave did.
struct CellRow {
    std::string name;
    double targetRate = 0;
    std::vector<double> admissions;
    int tries = 0;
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

    double p50() const;
    double p99() const;
    bool withinBound() const;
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
};

// Markdown tables, one row per baseline, cell and pool run.
void printReport(std::ostream& out, const std::vector<BaselineRow>& baselines,
                 const std::vector<CellRow>& cells, const std::vector<PoolRow>& pools);

}  // namespace admissionsweep
