#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/kestrand/quic-transport/search/AdmissionScenario.hpp"
#include "tests/kestrand/quic-transport/search/AdmissionWorld.hpp"

namespace kestrand::search {

// The property every scenario must hold: on every try the owner is admitted within twice its time
// with no attackers plus a second.
struct Check {
    Scenario scenario;
    WorldOutcome attacked;
    WorldOutcome alone;
    // One line for each try that broke the property; empty when it held.
    std::vector<std::string> violations;
    // The tries that broke it had the attempt limiter refuse the owner's address, and wrong requests
    // came from that address: the limiter counts those against the address, as it must, so this is
    // reported apart rather than as a fault.
    bool doorShutByItsAddress = false;
    // Attackers share the address or network the owner tries from, and all attackers together come
    // faster than the pool can hold their connections for an allowance: nothing tells the owner's
    // first flight from theirs, so it may lose attempts to them; reported apart.
    bool sharedAndSaturated = false;

    bool holds() const { return violations.empty(); }
    bool fails() const { return !violations.empty() && !doorShutByItsAddress && !sharedAndSaturated; }
    // The scenario, and each broken try with what its attempts met.
    std::string report() const;
};

Check checkScenario(const Scenario& scenario);
// Whether attackers share the address, /64 or /24 the owner tries from and all of them together come
// faster than the handshake pool can hold connections for their allowance.
bool sharesTheOwnersNetworksAtSaturation(const Scenario& scenario);

// Shrinks a failing scenario step by step (AdmissionScenario's simplerScenarios) while it still
// fails, at most `budget` checks.
Check minimize(Check failing, std::size_t budget = 200);

struct SearchSummary {
    std::size_t scenarios = 0;
    std::size_t tries = 0;
    // Failing scenarios, each shrunk, the first few of them.
    std::vector<Check> failures;
    std::size_t failureCount = 0;
    // Scenarios whose only broken tries had the owner's address shut by wrong requests from it.
    std::size_t doorShutCount = 0;
    std::vector<Check> doorShut;
    // Scenarios that share the owner's networks at a rate the pool cannot hold, their tries, and
    // how many of those tries were admitted at all and within the bound.
    std::size_t sharedAndSaturatedScenarios = 0;
    std::size_t sharedAndSaturatedTries = 0;
    std::size_t sharedAndSaturatedAdmitted = 0;
    std::size_t sharedAndSaturatedWithinBound = 0;
    double worstRatio = 0;
    std::uint64_t worstRatioSeed = 0;
};

// Checks the scenarios of seeds [firstSeed, firstSeed + count) on `threads` threads and shrinks the
// first `keep` failures.
SearchSummary searchScenarios(std::uint64_t firstSeed, std::size_t count, double maximumRate = 500,
                              std::size_t threads = 1, std::size_t keep = 5,
                              const std::function<void(std::size_t done)>& progress = {});

}  // namespace kestrand::search
