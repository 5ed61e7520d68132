#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>

#include "tools/remote-login-rig/RemoteLoginRig.hpp"

namespace remotelogin {

// The machine at its login window that every run of a benchmark program shares, since a start
// costs seconds: started by the first run that needs it, stopped when the program's runs are over.
class BenchmarkRig {
public:
    // `started` runs once, right after the machine started: for figures of the programs as they
    // start, before any session.
    explicit BenchmarkRig(std::function<void(RemoteLoginRig&)> started = {}) : started_(std::move(started)) {}

    // The machine; nullptr, with the run skipped and the reason given, when it cannot start (also
    // when Xvfb is not installed). A machine that failed to start is not tried again.
    RemoteLoginRig* get(benchmark::State& state);

    // Runs the benchmarks registered so far as Google Benchmark's own main does, then stops the
    // machine; 1 for an argument the library does not know.
    int runBenchmarks(int argc, char** argv);

    // Whether the command line asks for a short run (--benchmark_min_time below 0.1 s), as
    // scripts/test runs every benchmark: a few samples of each, to show that it still works.
    static bool isShortRun(int argc, char** argv);

private:
    std::function<void(RemoteLoginRig&)> started_;
    std::unique_ptr<RemoteLoginRig> rig_;
    std::string failure_;
};

}  // namespace remotelogin
