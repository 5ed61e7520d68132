/*
 * Runs one scenario many times across threads and gathers the owner's tries from all of them. Each
 * run gets its own seed, and worker threads claim run numbers from a shared atomic counter. Each
 * run's per-try admission times and attempt counts are appended under a mutex; their order does
 * not matter because both lists are sorted afterwards. Tries never admitted are stored as
 * infinity, so they sort after every admitted one, and a percentile that lands on one reads as no
 * admission time.
 */
#include "tests/kestrand/quic-transport/search/OwnerMeasurement.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/kestrand/quic-transport/search/AdmissionWorld.hpp"

namespace kestrand::search {

namespace {

// The nearest-rank percentile of sorted `values`.
double percentile(const std::vector<double>& values, double fraction) {
    // Nearest rank: for 3 values at 0.5, ceil(1.5) = 2 picks the second. The clamp keeps a
    // fraction of 0 on the first value; `values` must not be empty.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::optional<double> admitted(double value) {
    return std::isinf(value) ? std::nullopt : std::optional<double>(value);
}

}  // namespace

OwnerMeasurement measureOwner(const Scenario& scenario, std::size_t runs, std::size_t threads) {
    std::vector<double> times;
    std::vector<double> attempts;
    std::mutex mutex;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (auto run = next.fetch_add(1); run < runs; run = next.fetch_add(1)) {
            auto seeded = scenario;
            seeded.seed = scenario.seed + run;
            const auto outcome = runScenario(seeded, PopulationsPresent::all);
            std::lock_guard lock(mutex);
            for (const auto& each : outcome.tries) {
                times.push_back(each.admittedAfter.value_or(std::numeric_limits<double>::infinity()));
                attempts.push_back(each.attempts);
            }
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t thread = 1; thread < threads; ++thread) {
        pool.emplace_back(work);
    }
    // The calling thread works too, so `threads` of 1 starts no extra thread.
    work();
    for (auto& thread : pool) {
        thread.join();
    }
    OwnerMeasurement measurement;
    measurement.tries = times.size();
    if (times.empty()) {
        return measurement;
    }
    measurement.keptOut = static_cast<std::size_t>(
        std::count_if(times.begin(), times.end(), [](double value) { return std::isinf(value); }));
    std::sort(times.begin(), times.end());
    std::sort(attempts.begin(), attempts.end());
    measurement.admittedP50 = admitted(percentile(times, 0.5));
    measurement.admittedP99 = admitted(percentile(times, 0.99));
    measurement.attemptsP50 = percentile(attempts, 0.5);
    measurement.attemptsP99 = percentile(attempts, 0.99);
    return measurement;
}

}  // namespace kestrand::search
