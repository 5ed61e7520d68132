/*
 * Draws random admission scenarios from a seed and lists simpler variants of them.
 * `generateScenario` seeds one `mt19937_64` and draws an owner plan from it. It then draws either
 * the lockout mix (one time in eight) or one to three attacker populations, scales their rates
 * down to `maximumRate` and rounds them. Half the time it adds paired clients answered without a
 * session, beyond that cap. Every value comes from the one generator in a fixed order, so on the
 * same standard library a seed always rebuilds the same scenario, and adding or reordering a draw
 * changes every value drawn after it. `simplerScenarios` makes one-step variants for shrinking,
 * and `describe` and `nameOf` render a scenario as text.
 */
#include "tests/kestrand/quic-transport/search/AdmissionScenario.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

namespace kestrand::search {

namespace {

using Random = std::mt19937_64;

// A fresh distribution on each call draws from [low, high), so `high` itself never comes out.
double uniform(Random& random, double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
}

// Draws lie below 1, so a probability of 1 is always true and 0 never.
bool chance(Random& random, double probability) {
    return uniform(random, 0, 1) < probability;
}

template <class T>
T pick(Random& random, const std::vector<T>& choices) {
    // `choices` must not be empty: `size() - 1` would wrap to the largest `size_t`.
    return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)];
}

// Spread evenly over the orders of magnitude between `low` and `high`.
double logUniform(Random& random, double low, double high) {
    // With 1 and 5'000, each decade (1–10, 10–100, …) gets about 27 % of the draws, since log10
    // 5'000 ≈ 3.7.
    return std::exp(uniform(random, std::log(low), std::log(high)));
}

Milliseconds milliseconds(double value) {
    // Rounds to the nearest millisecond, with halves going away from zero: 12.5 gives 13 and -0.5
    // gives -1.
    return Milliseconds(static_cast<std::int64_t>(std::lround(value)));
}

OwnerPlan generateOwner(Random& random) {
    OwnerPlan owner;
    owner.ipv6 = chance(random, 0.5);
    // 30 % of owners get any one-way delay in [0, 400) ms, and the rest one of eight fixed steps,
    // so round trips span 0 to 800 ms.
    owner.oneWay = chance(random, 0.3)
                       ? milliseconds(uniform(random, 0, 400))
                       : pick<Milliseconds>(random, {Milliseconds(0), Milliseconds(5), Milliseconds(25),
                                                     Milliseconds(50), Milliseconds(100), Milliseconds(200),
                                                     Milliseconds(300), Milliseconds(400)});
    owner.loss = chance(random, 0.5) ? 0.0 : pick<double>(random, {0.01, 0.02, 0.04});
    owner.keepsTriesOpen = chance(random, 0.3);
    // One draw splits three ways: below 0.3 its address, from 0.3 to 0.6 its /64 on IPv6 (its
    // address on IPv4), and above that it stays `no`. `whereItTries` is never drawn here.
    const double vouch = uniform(random, 0, 1);
    if (vouch < 0.3) {
        owner.vouched = OwnerPlan::Vouched::address;
    } else if (vouch < 0.6) {
        owner.vouched = owner.ipv6 ? OwnerPlan::Vouched::home64 : OwnerPlan::Vouched::address;
    }
    owner.fromNewNetwork = chance(random, 0.25);
    owner.secondDevice = chance(random, 0.15);
    // 80 % of owners send none, and the rest send 1 or 2 with even odds.
    owner.ownWrongRequests = chance(random, 0.8) ? 0 : pick<int>(random, {1, 2});
    owner.tries = chance(random, 0.6) ? 1 : 2;
    return owner;
}

// The owner's own networks: where it tries from, unless it tries from new networks.
SourceKind sharedSource(Random& random, const OwnerPlan& owner) {
    // An IPv6 owner always shares its /64; an IPv4 owner shares its address or its /24 with even
    // odds.
    return owner.ipv6 ? SourceKind::ownerSlash64
                      : pick<SourceKind>(random, {SourceKind::ownerAddress, SourceKind::ownerSlash24});
}

// Only these kinds use `networks`; `describe` prints the count just for them.
bool spreadsOverNetworks(SourceKind source) {
    return source == SourceKind::freshSlash24s || source == SourceKind::freshSlash32s ||
           source == SourceKind::ownerSlash16Or48 || source == SourceKind::ownerSlash8Or32;
}

// Six populations in ten sit next to the host, with no delay.
Milliseconds pathOneWay(Random& random) {
    return chance(random, 0.6)
               ? Milliseconds(0)
               : pick<Milliseconds>(random, {Milliseconds(10), Milliseconds(50), Milliseconds(200)});
}

void drawArrivals(Random& random, Population& population) {
    const double draw = uniform(random, 0, 1);
    if (draw < 0.5) {
        population.arrivals = Arrivals::periodic;
    } else if (draw < 0.75) {
        population.arrivals = Arrivals::poisson;
    } else {
        population.arrivals = Arrivals::bursts;
        population.burstSeconds = chance(random, 0.5) ? 1.0 : pick<double>(random, {2, 5, 10});
    }
}

Population generatePopulation(Random& random, const OwnerPlan& owner) {
    Population population;
    std::vector<SourceKind> sources{SourceKind::oneSlash48,       SourceKind::freshSlash24s,
                                    SourceKind::freshSlash32s,    SourceKind::neverReusedSlash32s,
                                    SourceKind::ownerSlash16Or48, SourceKind::ownerSlash8Or32};
    if (owner.ipv6) {
        sources.push_back(SourceKind::ownerSlash64);
    } else {
        sources.push_back(SourceKind::ownerAddress);
        sources.push_back(SourceKind::ownerSlash24);
    }
    // The owner's own networks, more often than the rest: they are what a hotel or a NAT shares
    // with it.
    population.source = chance(random, 0.3) ? sharedSource(random, owner) : pick(random, sources);
    // The count is drawn only where it is used, and elsewhere stays 1. A log draw of e^4 ≈ 54.6
    // rounds to 55 networks.
    if (spreadsOverNetworks(population.source)) {
        population.networks = static_cast<std::uint32_t>(std::lround(logUniform(random, 1, 5'000)));
    }
    population.behaviour = pick<Behaviour>(
        random, {Behaviour::stall, Behaviour::resendingStall, Behaviour::silent, Behaviour::closesEarly,
                 Behaviour::trickles, Behaviour::wrongRequest, Behaviour::slowHolder});
    // 1 to 500 a second before `generateScenario` scales the total down.
    population.rate = logUniform(random, 1, 500);
    population.oneWay = pathOneWay(random);
    population.retryDelay = chance(random, 0.6) ? Milliseconds(0) : milliseconds(uniform(random, 0, 1'000));
    population.fakedRoundTrip = milliseconds(uniform(random, 500, 4'000));
    // Between 10 s before the owner's first try and 1 s after it, so most populations are already
    // under way when the owner comes.
    population.startsAt = milliseconds(uniform(random, -10'000, 1'000));
    drawArrivals(random, population);
    population.loss = chance(random, 0.5) ? 0.0 : pick<double>(random, {0.01, 0.02, 0.04});
    return population;
}

// Paired clients answered without a session, from anywhere, as often as a few devices ask (at
// times several at once, as when they all see the host appear), over paths as long and as lossy as
// any client's. Each holds a slot for its round trip, until its close is in: together they hold one
// and a half of the four on average at most, and a burst brings no more than the four slots serve
// in half a second, so that they slow the owner's admission by a round trip or two and no more
// (paired devices are few; the slots are theirs as much as the owner's).
Population generateAnsweredPopulation(Random& random, const OwnerPlan& owner) {
    auto population = generatePopulation(random, owner);
    // Keeps the source, arrivals and start drawn above and replaces only the behaviour, path and
    // rate.
    population.behaviour = chance(random, 0.5) ? Behaviour::asksIdentity : Behaviour::refusedByHost;
    population.oneWay = pick<Milliseconds>(
        random, {Milliseconds(0), Milliseconds(10), Milliseconds(50), Milliseconds(200), Milliseconds(400)});
    // The round trip in seconds, at least 1 ms, so that the divisions below stay finite on a zero
    // one-way path.
    const double roundTrip = std::max(2 * std::chrono::duration<double>(population.oneWay).count(), 1e-3);
    // The ceiling 1.5 / round trip, kept within 1 to 5, holds rate × round trip to at most 1.5
    // slots. With 200 ms one way (0.4 s) the ceiling is 3.75/s, and at 0 ms the 1 ms floor gives
    // 1'500, cut to 5.
    population.rate = logUniform(random, 1, std::max(1.0, std::min(5.0, 1.5 / roundTrip)));
    if (chance(random, 0.5)) {
        population.arrivals = Arrivals::bursts;
        population.burstSeconds = pick<double>(random, {1, 2, 5, 10});
    }
    if (population.arrivals == Arrivals::bursts) {
        // What four slots serve in half a second when each is held for a round trip: at 0.4 s that
        // is 4 × 0.5 / 0.4 = 5 connections.
        const double served = 4 * 0.5 / roundTrip;
        const double most = std::min(population.burstSeconds, served / population.rate);
        // A burst is cut to what `served` allows, rounded down to tenths, but is never under 1 s.
        // With a rate of 3/s and served 5, a 5 s burst becomes floor(16.7) / 10 = 1.6 s.
        population.burstSeconds = std::max(1.0, std::floor(most * 10) / 10);
    }
    // These clients come back from a Retry without delay, and their loss is zero one time in four,
    // against one in two elsewhere.
    population.retryDelay = Milliseconds(0);
    population.loss = pick<double>(random, {0.0, 0.01, 0.02, 0.04});
    return population;
}

// Neighbours on the owner's networks at a low rate beside a crowd of fresh networks that fills the
// pool, both under way before the owner comes: the owner's networks then weigh more than any of
// the crowd's.
std::vector<Population> generateLockoutMix(Random& random, const OwnerPlan& owner) {
    Population neighbours;
    // Shared sources do not spread over networks, so `networks` stays 1.
    neighbours.source = sharedSource(random, owner);
    neighbours.behaviour =
        pick<Behaviour>(random, {Behaviour::stall, Behaviour::resendingStall, Behaviour::silent});
    // A low rate, 1 to 20 a second, started at or before the owner's first try.
    neighbours.rate = logUniform(random, 1, 20);
    neighbours.oneWay = pathOneWay(random);
    neighbours.startsAt = milliseconds(uniform(random, -10'000, 0));
    drawArrivals(random, neighbours);
    Population crowd;
    crowd.source = pick<SourceKind>(random, {SourceKind::freshSlash24s, SourceKind::freshSlash32s});
    // 200 to 5'000 networks, so that the crowd's weight is spread thin beside the neighbours'.
    crowd.networks = static_cast<std::uint32_t>(std::lround(logUniform(random, 200, 5'000)));
    crowd.behaviour = pick<Behaviour>(random, {Behaviour::resendingStall, Behaviour::stall});
    // Up to 500 a second; `generateScenario` scales the pair down only when the neighbours push
    // the total past `maximumRate`.
    crowd.rate = uniform(random, 300, 500);
    crowd.oneWay = pathOneWay(random);
    crowd.retryDelay = chance(random, 0.5) ? Milliseconds(0) : milliseconds(uniform(random, 0, 1'000));
    crowd.startsAt = milliseconds(uniform(random, -10'000, 0));
    drawArrivals(random, crowd);
    return {neighbours, crowd};
}

std::string text(Milliseconds span) {
    return std::to_string(span.count()) + "ms";
}

}  // namespace

bool isAnsweredWithoutSession(Behaviour behaviour) {
    return behaviour == Behaviour::asksIdentity || behaviour == Behaviour::refusedByHost;
}

const char* nameOf(Behaviour behaviour) {
    switch (behaviour) {
        case Behaviour::client:
            return "client";
        case Behaviour::stall:
            return "stall";
        case Behaviour::resendingStall:
            return "resending-stall";
        case Behaviour::silent:
            return "silent";
        case Behaviour::closesEarly:
            return "close-early";
        case Behaviour::trickles:
            return "trickle";
        case Behaviour::wrongRequest:
            return "wrong-request";
        case Behaviour::slowHolder:
            return "slow-holder";
        case Behaviour::asksIdentity:
            return "paired-asks-identity";
        case Behaviour::refusedByHost:
            return "paired-refused-by-host";
    }
    return "?";
}

const char* nameOf(SourceKind source, bool ipv6) {
    switch (source) {
        case SourceKind::ownerAddress:
            return "owner-address";
        case SourceKind::ownerSlash64:
            return "owner-/64";
        case SourceKind::ownerSlash24:
            return "owner-/24";
        case SourceKind::oneSlash48:
            return "one-/48";
        case SourceKind::freshSlash24s:
            return "fresh-/24s";
        case SourceKind::freshSlash32s:
            return "fresh-/32s";
        case SourceKind::ownerSlash16Or48:
            return ipv6 ? "owner-/48-outside-its-/64" : "owner-/16-outside-its-/24";
        case SourceKind::ownerSlash8Or32:
            return ipv6 ? "owner-/32-outside-its-/48" : "owner-/8-outside-its-/16";
        case SourceKind::neverReusedSlash32s:
            return "never-reused-/32s";
    }
    return "?";
}

const char* nameOf(Arrivals arrivals) {
    switch (arrivals) {
        case Arrivals::periodic:
            return "periodic";
        case Arrivals::poisson:
            return "poisson";
        case Arrivals::bursts:
            return "bursts";
    }
    return "?";
}

bool sharesTheOwnersNetworks(const Scenario& scenario, const Population& population) {
    // An owner trying from fresh networks shares nothing, whatever the population's source.
    if (scenario.owner.fromNewNetwork) {
        return false;  // they share its home networks only
    }
    // Only these three kinds count; the /16, /48, /8 and /32 kinds lie outside the owner's
    // networks by construction.
    return population.source == SourceKind::ownerAddress || population.source == SourceKind::ownerSlash64 ||
           population.source == SourceKind::ownerSlash24;
}

std::string Scenario::describe() const {
    std::ostringstream out;
    out << "seed=" << seed << " owner{" << (owner.ipv6 ? "v6" : "v4") << " oneWay=" << text(owner.oneWay)
        << " loss=" << owner.loss;
    if (owner.keepsTriesOpen) {
        out << " keeps-tries-open";
    }
    if (owner.vouched == OwnerPlan::Vouched::address) {
        out << " admitted-lately-from-its-address";
    } else if (owner.vouched == OwnerPlan::Vouched::whereItTries) {
        out << " admitted-lately-wherever-it-tries";
    } else if (owner.vouched == OwnerPlan::Vouched::home64) {
        out << " admitted-lately-from-its-/64";
    }
    if (owner.fromNewNetwork) {
        out << " from-a-new-network";
    }
    if (owner.secondDevice) {
        out << " second-device";
    }
    if (owner.ownWrongRequests > 0) {
        out << " own-wrong-requests=" << owner.ownWrongRequests;
    }
    out << " tries=" << owner.tries << "}";
    if (turnAway == TurnAway::silent) {
        out << " host-turns-away-silently";
    }
    for (const auto& population : populations) {
        // Rates are printed after rounding to tenths, so the line reads back as the values used.
        out << " {" << nameOf(population.behaviour) << " " << population.rate << "/s "
            << nameOf(population.source, owner.ipv6);
        if (spreadsOverNetworks(population.source)) {
            out << " x" << population.networks;
        }
        if (population.arrivals == Arrivals::bursts) {
            out << " bursts-of-" << population.burstSeconds << "s";
        } else if (population.arrivals == Arrivals::poisson) {
            out << " poisson";
        }
        out << " oneWay=" << text(population.oneWay);
        if (population.loss > 0) {
            out << " loss=" << population.loss;
        }
        if (population.retryDelay.count() > 0) {
            out << " retryDelay=" << text(population.retryDelay);
        }
        if (population.behaviour == Behaviour::slowHolder) {
            out << " rtt=" << text(population.fakedRoundTrip);
        }
        out << " from=" << text(population.startsAt) << "}";
    }
    return out.str();
}

Scenario generateScenario(std::uint64_t seed, double maximumRate) {
    // The generator depends on `seed` alone, so the seed that `describe` prints is enough to
    // rebuild the scenario.
    Random random(seed * 0x9e3779b97f4a7c15ULL + 1);
    Scenario scenario;
    scenario.seed = seed;
    scenario.owner = generateOwner(random);
    // One time in eight. The lockout mix needs neighbours that share the owner's networks, which
    // `sharesTheOwnersNetworks` rules out for an owner on new networks, so `fromNewNetwork` is
    // cleared.
    if (chance(random, 1.0 / 8)) {
        scenario.owner.fromNewNetwork = false;
        scenario.populations = generateLockoutMix(random, scenario.owner);
    } else {
        const double count = uniform(random, 0, 1);
        // One population half the time, two 35 % of the time, three 15 % of the time.
        const int populations = count < 0.5 ? 1 : count < 0.85 ? 2 : 3;
        for (int index = 0; index < populations; ++index) {
            scenario.populations.push_back(generatePopulation(random, scenario.owner));
        }
    }
    double total = 0;
    for (const auto& population : scenario.populations) {
        total += population.rate;
    }
    for (auto& population : scenario.populations) {
        if (total > maximumRate) {
            // The scaling keeps proportions: 400 and 300 a second under a cap of 500 become 285.7
            // and 214.3.
            population.rate *= maximumRate / total;
        }
        // Tenths keep the text short. The floor of 1 is also where the halving in
        // `simplerScenarios` stops.
        population.rate = std::max(1.0, std::round(population.rate * 10) / 10);
    }
    // Beside the attackers, not counted in their rate.
    if (chance(random, 0.5)) {
        // Drawn after the scaling, so its rate is never counted against `maximumRate`.
        auto answered = generateAnsweredPopulation(random, scenario.owner);
        answered.rate = std::max(1.0, std::round(answered.rate * 10) / 10);
        scenario.populations.push_back(answered);
    }
    return scenario;
}

std::vector<Scenario> simplerScenarios(const Scenario& scenario) {
    std::vector<Scenario> simpler;
    // Each candidate is a copy of `scenario` with one change. Removals come first, then the
    // owner's simplifications, then each population's.
    const auto with = [&](auto change) {
        Scenario next = scenario;
        change(next);
        simpler.push_back(std::move(next));
    };
    // Offered only with more than one population, so every candidate keeps at least one.
    if (scenario.populations.size() > 1) {
        for (std::size_t index = 0; index < scenario.populations.size(); ++index) {
            with([index](Scenario& next) {
                next.populations.erase(next.populations.begin() + static_cast<long>(index));
            });
        }
    }
    const auto& owner = scenario.owner;
    if (owner.loss > 0) {
        with([](Scenario& next) { next.owner.loss = 0; });
    }
    if (owner.tries > 1) {
        with([](Scenario& next) { next.owner.tries = 1; });
    }
    if (owner.keepsTriesOpen) {
        with([](Scenario& next) { next.owner.keepsTriesOpen = false; });
    }
    if (owner.vouched != OwnerPlan::Vouched::no) {
        with([](Scenario& next) { next.owner.vouched = OwnerPlan::Vouched::no; });
    }
    if (owner.fromNewNetwork) {
        with([](Scenario& next) { next.owner.fromNewNetwork = false; });
    }
    if (owner.secondDevice) {
        with([](Scenario& next) { next.owner.secondDevice = false; });
    }
    if (owner.ownWrongRequests > 0) {
        with([](Scenario& next) { next.owner.ownWrongRequests = 0; });
    }
    for (std::size_t index = 0; index < scenario.populations.size(); ++index) {
        const auto& population = scenario.populations[index];
        // Offered only above the floor of 1, so a rate already at 1 yields no candidate that
        // equals the scenario.
        if (population.rate > 1) {
            with([index](Scenario& next) {
                auto& rate = next.populations[index].rate;
                // Halves the rate to tenths with a floor of 1: 7.3 gives round(36.5) / 10 = 3.7.
                rate = std::max(1.0, std::round(rate * 5) / 10);
            });
        }
        if (population.networks > 1) {
            // Integer halving, 5 to 2 and 2 to 1. A count of 1 is not offered, so it never reaches
            // 0.
            with([index](Scenario& next) { next.populations[index].networks /= 2; });
        }
        if (population.arrivals != Arrivals::periodic) {
            with([index](Scenario& next) { next.populations[index].arrivals = Arrivals::periodic; });
        }
        if (population.loss > 0) {
            with([index](Scenario& next) { next.populations[index].loss = 0; });
        }
        if (population.retryDelay.count() > 0) {
            with([index](Scenario& next) { next.populations[index].retryDelay = Milliseconds(0); });
        }
        if (population.oneWay.count() > 0) {
            with([index](Scenario& next) { next.populations[index].oneWay = Milliseconds(0); });
        }
        if (population.startsAt.count() != 0) {
            with([index](Scenario& next) { next.populations[index].startsAt = Milliseconds(0); });
        }
    }
    // Empty when no step is left to take.
    return simpler;
}

}  // namespace kestrand::search
