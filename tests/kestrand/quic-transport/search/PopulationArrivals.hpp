#pragma once

#include <cstdint>
#include <random>

#include "tests/kestrand/quic-transport/search/AdmissionScenario.hpp"

namespace kestrand::search {

// When a population's connections begin, as gaps in nanoseconds from one to the next, at the
// population's mean rate: strictly periodic, exponential (a Poisson process), or bursts of
// `burstSeconds` worth sent within `burstSpread` and then silence until the next. The same seed
// gives the same gaps.
class PopulationArrivals {
public:
    static constexpr std::uint64_t burstSpread = 5'000'000;

    PopulationArrivals(const Population& population, std::uint64_t seed);

    // The gap before the connection after the one just begun.
    std::uint64_t nextGap();

private:
    Arrivals arrivals_;
    double meanGap_;
    std::mt19937_64 random_;
    // For bursts: connections in each, the gap within one, and how far into the current one.
    std::uint64_t burstSize_ = 1;
    std::uint64_t withinBurst_ = 0;
    std::uint64_t burstPeriod_ = 0;
    std::uint64_t inBurst_ = 0;
};

}  // namespace kestrand::search
