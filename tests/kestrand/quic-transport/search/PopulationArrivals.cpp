/*
 * Turns a population's rate and arrival kind into a seeded sequence of nanosecond gaps. The
 * constructor works out the burst shape once, and nextGap then returns the fixed mean gap, draws
 * an exponential gap, or steps through one burst.
 */
#include "tests/kestrand/quic-transport/search/PopulationArrivals.hpp"

#include <algorithm>
#include <cmath>

namespace kestrand::search {

PopulationArrivals::PopulationArrivals(const Population& population, std::uint64_t seed)
    : arrivals_(population.arrivals), meanGap_(1e9 / population.rate), random_(seed) {
    if (arrivals_ == Arrivals::bursts) {
        // Whole connections in each burst, and bursts that far apart, so that the mean rate holds.
        burstSize_ = std::max<std::uint64_t>(
            1, static_cast<std::uint64_t>(std::llround(population.rate * population.burstSeconds)));
        burstPeriod_ = static_cast<std::uint64_t>(std::llround(static_cast<double>(burstSize_) * meanGap_));
        withinBurst_ = burstSize_ > 1 ? burstSpread / (burstSize_ - 1) : 0;
    }
}

std::uint64_t PopulationArrivals::nextGap() {
    switch (arrivals_) {
        case Arrivals::periodic:
            return static_cast<std::uint64_t>(meanGap_);
        case Arrivals::poisson:
            return static_cast<std::uint64_t>(std::exponential_distribution<double>(1 / meanGap_)(random_));
        case Arrivals::bursts:
            if (++inBurst_ < burstSize_) {
                return withinBurst_;
            }
            inBurst_ = 0;
            // Closes the cycle. At 100/s with 2 s bursts there are 200 connections: 199 gaps of
            // 25125 and then one of 1995000125, which sum to exactly the 2 s period.
            return burstPeriod_ - (burstSize_ - 1) * withinBurst_;
    }
    return static_cast<std::uint64_t>(meanGap_);
}

}  // namespace kestrand::search
