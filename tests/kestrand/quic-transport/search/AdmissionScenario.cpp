#include "tests/kestrand/quic-transport/search/AdmissionScenario.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

namespace kestrand::search {

namespace {

using Random = std::mt19937_64;

double uniform(Random& random, double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
}

bool chance(Random& random, double probability) {
    return uniform(random, 0, 1) < probability;
}

template <class T>
T pick(Random& random, const std::vector<T>& choices) {
    return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)];
}

// Spread evenly over the orders of magnitude between `low` and `high`.
double logUniform(Random& random, double low, double high) {
    return std::exp(uniform(random, std::log(low), std::log(high)));
}

Milliseconds milliseconds(double value) {
    return Milliseconds(static_cast<std::int64_t>(std::lround(value)));
}

OwnerPlan generateOwner(Random& random) {
    OwnerPlan owner;
    owner.ipv6 = chance(random, 0.5);
    owner.oneWay = chance(random, 0.3)
                       ? milliseconds(uniform(random, 0, 400))
                       : pick<Milliseconds>(random, {Milliseconds(0), Milliseconds(5), Milliseconds(25),
                                                     Milliseconds(50), Milliseconds(100), Milliseconds(200),
                                                     Milliseconds(300), Milliseconds(400)});
    owner.loss = chance(random, 0.5) ? 0.0 : pick<double>(random, {0.01, 0.02, 0.04});
    owner.keepsTriesOpen = chance(random, 0.3);
    const double vouch = uniform(random, 0, 1);
    if (vouch < 0.3) {
        owner.vouched = OwnerPlan::Vouched::address;
    } else if (vouch < 0.6) {
        owner.vouched = owner.ipv6 ? OwnerPlan::Vouched::home64 : OwnerPlan::Vouched::address;
    }
    owner.fromNewNetwork = chance(random, 0.25);
    owner.secondDevice = chance(random, 0.15);
    owner.ownWrongRequests = chance(random, 0.8) ? 0 : pick<int>(random, {1, 2});
    owner.tries = chance(random, 0.6) ? 1 : 2;
    return owner;
}

Population generatePopulation(Random& random, const OwnerPlan& owner) {
    Population population;
    std::vector<SourceKind> sources{SourceKind::oneSlash48, SourceKind::freshSlash24s,
                                    SourceKind::freshSlash32s};
    if (owner.ipv6) {
        sources.push_back(SourceKind::ownerSlash64);
    } else {
        sources.push_back(SourceKind::ownerAddress);
        sources.push_back(SourceKind::ownerSlash24);
    }
    // The owner's own networks, twice as often: they are what a hotel or a NAT shares with it.
    if (chance(random, 0.3)) {
        population.source =
            owner.ipv6 ? SourceKind::ownerSlash64
                       : pick<SourceKind>(random, {SourceKind::ownerAddress, SourceKind::ownerSlash24});
    } else {
        population.source = pick(random, sources);
    }
    if (population.source == SourceKind::freshSlash24s || population.source == SourceKind::freshSlash32s) {
        population.networks = static_cast<std::uint32_t>(std::lround(logUniform(random, 1, 5'000)));
    }
    population.behaviour = pick<Behaviour>(
        random, {Behaviour::stall, Behaviour::resendingStall, Behaviour::silent, Behaviour::closesEarly,
                 Behaviour::trickles, Behaviour::wrongRequest, Behaviour::slowHolder});
    population.rate = logUniform(random, 1, 500);
    population.oneWay =
        chance(random, 0.6)
            ? Milliseconds(0)
            : pick<Milliseconds>(random, {Milliseconds(10), Milliseconds(50), Milliseconds(200)});
    population.retryDelay = chance(random, 0.6) ? Milliseconds(0) : milliseconds(uniform(random, 0, 1'000));
    population.fakedRoundTrip = milliseconds(uniform(random, 500, 4'000));
    population.startsAt = milliseconds(uniform(random, -10'000, 1'000));
    return population;
}

std::string text(Milliseconds span) {
    return std::to_string(span.count()) + "ms";
}

}  // namespace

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
    }
    return "?";
}

const char* nameOf(SourceKind source) {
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
    }
    return "?";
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
    for (const auto& population : populations) {
        out << " {" << nameOf(population.behaviour) << " " << population.rate << "/s "
            << nameOf(population.source);
        if (population.source == SourceKind::freshSlash24s ||
            population.source == SourceKind::freshSlash32s) {
            out << " x" << population.networks;
        }
        out << " oneWay=" << text(population.oneWay);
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
    Random random(seed * 0x9e3779b97f4a7c15ULL + 1);
    Scenario scenario;
    scenario.seed = seed;
    scenario.owner = generateOwner(random);
    const double count = uniform(random, 0, 1);
    const int populations = count < 0.5 ? 1 : count < 0.85 ? 2 : 3;
    double total = 0;
    for (int index = 0; index < populations; ++index) {
        scenario.populations.push_back(generatePopulation(random, scenario.owner));
        total += scenario.populations.back().rate;
    }
    if (total > maximumRate) {
        for (auto& population : scenario.populations) {
            population.rate *= maximumRate / total;
        }
    }
    for (auto& population : scenario.populations) {
        population.rate = std::max(1.0, std::round(population.rate * 10) / 10);
    }
    return scenario;
}

std::vector<Scenario> simplerScenarios(const Scenario& scenario) {
    std::vector<Scenario> simpler;
    const auto with = [&](auto change) {
        Scenario next = scenario;
        change(next);
        simpler.push_back(std::move(next));
    };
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
        if (population.rate > 1) {
            with([index](Scenario& next) {
                auto& rate = next.populations[index].rate;
                rate = std::max(1.0, std::round(rate * 5) / 10);
            });
        }
        if (population.networks > 1) {
            with([index](Scenario& next) { next.populations[index].networks /= 2; });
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
    return simpler;
}

}  // namespace kestrand::search
