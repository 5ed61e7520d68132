/*
 * Checks the arrival generator. Periodic, Poisson and burst gaps must add up to the population's
 * rate over many gaps, a burst must arrive within its spread and last exactly its period, and the
 * gaps must depend on the seed alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/kestrand/quic-transport/search/PopulationArrivals.hpp"

namespace kestrand::search {
namespace {

Population arriving(Arrivals arrivals, double rate, double burstSeconds = 1) {
    Population population;
    population.arrivals = arrivals;
    population.rate = rate;
    population.burstSeconds = burstSeconds;
    return population;
}

TEST(PopulationArrivalsTest, EveryWayOfArrivingKeepsThePopulationsMeanRate) {
    struct Case {
        Arrivals arrivals;
        double rate;
        double burstSeconds;
        // Whole bursts of them.
        std::uint64_t count;
        // Relative: a Poisson process's mean over this many gaps is within about 1 % of its rate.
        double tolerance;
    };
    // Burst counts are whole cycles, so the long silence is counted every time: 1.3/s over 10 s
    // rounds to 13 a burst, and 13,000 gaps make 1,000 bursts of 10 s. Periodic and burst gaps are
    // exact up to truncation to whole nanoseconds, hence the tight tolerance.
    for (const auto& each : std::vector<Case>{{Arrivals::periodic, 37.5, 1, 24'000, 1e-6},
                                              {Arrivals::poisson, 37.5, 1, 24'000, 0.03},
                                              {Arrivals::poisson, 480, 1, 24'000, 0.03},
                                              {Arrivals::bursts, 37.5, 1, 38 * 600, 1e-6},
                                              {Arrivals::bursts, 480, 5, 2'400 * 10, 1e-6},
                                              {Arrivals::bursts, 1.3, 10, 13 * 1'000, 1e-6}}) {
        PopulationArrivals arrivals(arriving(each.arrivals, each.rate, each.burstSeconds), 7);
        const auto count = each.count;
        std::uint64_t span = 0;
        for (std::uint64_t index = 0; index < count; ++index) {
            span += arrivals.nextGap();
        }
        const double rate = static_cast<double>(count) / (static_cast<double>(span) / 1e9);
        EXPECT_NEAR(rate, each.rate, each.rate * each.tolerance)
            << nameOf(each.arrivals) << " at " << each.rate << "/s";
    }
}

TEST(PopulationArrivalsTest, ABurstComesWithinAFewMillisecondsAndSilenceFollowsUntilTheNext) {
    // 100 a second in bursts of two seconds' worth: 200 within the spread, then nothing for the rest
    // of the two seconds.
    PopulationArrivals arrivals(arriving(Arrivals::bursts, 100, 2), 7);
    for (int burst = 0; burst < 3; ++burst) {
        std::uint64_t within = 0;
        // 199 gaps lie inside one burst of 200; the 200th is the silence that brings the cycle to
        // 2 s.
        for (int index = 0; index < 199; ++index) {
            within += arrivals.nextGap();
        }
        EXPECT_LE(within, PopulationArrivals::burstSpread);
        EXPECT_EQ(within + arrivals.nextGap(), 2'000'000'000u);
    }
}

TEST(PopulationArrivalsTest, TheSameSeedGivesTheSameGaps) {
    PopulationArrivals first(arriving(Arrivals::poisson, 50), 11);
    PopulationArrivals second(arriving(Arrivals::poisson, 50), 11);
    PopulationArrivals other(arriving(Arrivals::poisson, 50), 12);
    std::vector<std::uint64_t> a, b, c;
    for (int index = 0; index < 100; ++index) {
        a.push_back(first.nextGap());
        b.push_back(second.nextGap());
        c.push_back(other.nextGap());
    }
    EXPECT_EQ(a, b);
    // A different seed must give a different sequence, so the gaps do depend on it.
    EXPECT_NE(a, c);
}

}  // namespace
}  // namespace kestrand::search
