#pragma once

#include <cstddef>
#include <optional>

#include "tests/kestrand/quic-transport/search/AdmissionScenario.hpp"

namespace kestrand::search {

// How an owner fares in one scenario over many tries: its admission time and its attempts at the
// median and the 99th percentile. A try kept out counts as slower than any admitted one.
struct OwnerMeasurement {
    std::size_t tries = 0;
    std::size_t keptOut = 0;
    // Milliseconds from its first attempt to its admission; none where the percentile falls on a
    // try kept out.
    std::optional<double> admittedP50;
    std::optional<double> admittedP99;
    double attemptsP50 = 0;
    double attemptsP99 = 0;
};

// Runs `scenario` with all its populations `runs` times, each under another seed (its arrivals and
// losses), `scenario.owner.tries` tries a run, on `threads` threads.
OwnerMeasurement measureOwner(const Scenario& scenario, std::size_t runs, std::size_t threads);

}  // namespace kestrand::search
