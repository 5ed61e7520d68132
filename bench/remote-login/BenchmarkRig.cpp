/*
 * Keeps one RemoteLoginRig for a whole benchmark program: get starts it when first asked and
 * records a failure instead of retrying, and runBenchmarks drives Google Benchmark and then
 * destroys the rig.
 */
#include "bench/remote-login/BenchmarkRig.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>

namespace remotelogin {

RemoteLoginRig* BenchmarkRig::get(benchmark::State& state) {
    // Only a call with no rig and no recorded failure tries a start, so after one failure every
    // later run skips with the same reason.
    if (!rig_ && failure_.empty()) {
        if (!RemoteLoginRig::xvfbIsAvailable()) {
            failure_ = "Xvfb is not available";
        } else {
            try {
                rig_ = std::make_unique<RemoteLoginRig>();
                if (started_) {
                    started_(*rig_);
                }
            } catch (const std::exception& error) {
                failure_ = std::string("the machine did not start: ") + error.what();
            }
        }
    }
    if (!rig_) {
        state.SkipWithError(failure_.c_str());
    }
    return rig_.get();
}

int BenchmarkRig::runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The rig goes only after Shutdown, once no run can still use it.
    rig_.reset();
    return 0;
}

bool BenchmarkRig::isShortRun(int argc, char** argv) {
    bool shortRun = false;
    for (int index = 1; index < argc; ++index) {
        constexpr const char* flag = "--benchmark_min_time=";
        if (std::strncmp(argv[index], flag, std::strlen(flag)) == 0) {
            // The last matching flag wins: 0.05 gives true, 1 gives false, and text atof cannot
            // read becomes 0, so true.
            shortRun = std::atof(argv[index] + std::strlen(flag)) < 0.1;
        }
    }
    return shortRun;
}

}  // namespace remotelogin
