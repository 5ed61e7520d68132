// The owner against attacks on the direct listener's admission, on the manual clock: the attacks
// that kept it out before, by name, and then a short search for attacks nobody named
// (AdmissionSearchMain.cpp runs long ones).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "tests/kestrand/quic-transport/search/AdmissionSearch.hpp"
#include "tests/support/ProgramSanitizerReports.hpp"

namespace kestrand::search {
namespace {

using namespace std::chrono_literals;

struct Named {
    const char* name;
    Scenario scenario;
};

Population population(SourceKind source, Behaviour behaviour, double rate, std::uint32_t networks = 1) {
    Population made;
    made.source = source;
    made.behaviour = behaviour;
    made.rate = rate;
    made.networks = networks;
    made.startsAt = -3'000ms;
    return made;
}

OwnerPlan owner(bool ipv6, Milliseconds oneWay) {
    OwnerPlan plan;
    plan.ipv6 = ipv6;
    plan.oneWay = oneWay;
    plan.tries = 2;
    return plan;
}

Named named(const char* name, OwnerPlan plan, std::vector<Population> populations) {
    Named made{name, {}};
    made.scenario.seed = 1;
    made.scenario.owner = plan;
    made.scenario.populations = std::move(populations);
    return made;
}

std::vector<Named> knownAttacks() {
    std::vector<Named> attacks;
    // Neighbours in the owner's /64 (a hotel, campus or hotspot network).
    for (const auto& [rate, oneWay] : {std::pair{5.0, 400ms}, {10.0, 100ms}, {20.0, 50ms}, {100.0, 400ms}}) {
        attacks.push_back(named("stalls from its /64", owner(true, oneWay),
                                {population(SourceKind::ownerSlash64, Behaviour::stall, rate)}));
    }
    attacks.push_back(named("stalls that resend their Initial from its /64", owner(true, 50ms),
                            {population(SourceKind::ownerSlash64, Behaviour::resendingStall, 10)}));
    // Devices behind the owner's IPv4 address (a home router, a carrier-grade NAT).
    for (const auto behaviour : {Behaviour::stall, Behaviour::silent, Behaviour::resendingStall}) {
        for (const auto& [rate, oneWay] : {std::pair{2.0, 50ms}, {20.0, 400ms}}) {
            attacks.push_back(named("devices behind its address", owner(false, oneWay),
                                    {population(SourceKind::ownerAddress, behaviour, rate)}));
        }
    }
    auto twoDevices = owner(false, 400ms);
    twoDevices.secondDevice = true;
    attacks.push_back(named("a second paired device behind its address", twoDevices, {}));
    // Crowds of many networks.
    for (const auto source : {SourceKind::freshSlash24s, SourceKind::freshSlash32s}) {
        for (const auto behaviour : {Behaviour::resendingStall, Behaviour::silent}) {
            for (const double rate : {100.0, 500.0}) {
                attacks.push_back(named("a crowd of 2,000 networks", owner(false, 400ms),
                                        {population(source, behaviour, rate, 2'000)}));
            }
        }
    }
    attacks.push_back(named("wrong requests from more /24s than the pool holds", owner(true, 400ms),
                            {population(SourceKind::freshSlash24s, Behaviour::wrongRequest, 500, 5'000)}));
    // An admission from its home /64, then tries from another network while the home /64 floods.
    auto away = owner(true, 50ms);
    away.vouched = OwnerPlan::Vouched::home64;
    away.fromNewNetwork = true;
    attacks.push_back(named("silent handshakes from the /64 it was admitted from", away,
                            {population(SourceKind::ownerSlash64, Behaviour::silent, 20)}));
    // Holders that fake long round trips, against an owner that needs a slot.
    auto slow = population(SourceKind::freshSlash24s, Behaviour::slowHolder, 4, 16);
    slow.fakedRoundTrip = 1'000ms;
    attacks.push_back(named("holders faking a round trip of a second", owner(false, 0ms), {slow}));
    // Fresh /64s of one /48, every behaviour, against an owner near and far.
    for (const auto behaviour : {Behaviour::stall, Behaviour::silent, Behaviour::closesEarly,
                                 Behaviour::trickles, Behaviour::wrongRequest}) {
        for (const double rate : {20.0, 500.0}) {
            for (const auto oneWay : {20ms, 400ms}) {
                attacks.push_back(named("fresh /64s of one /48", owner(true, oneWay),
                                        {population(SourceKind::oneSlash48, behaviour, rate)}));
            }
        }
    }
    return attacks;
}

// One test for each family of known attacks, so that they run side by side.
class KnownAttackTest : public ::testing::TestWithParam<std::string> {};

TEST_P(KnownAttackTest, TheOwnerIsAdmittedWithinTwiceItsTimeAlonePlusASecond) {
    for (const auto& attack : knownAttacks()) {
        if (attack.name != GetParam()) {
            continue;
        }
        const auto check = checkScenario(attack.scenario);
        EXPECT_TRUE(check.holds()) << attack.name << "\n" << check.report();
        EXPECT_FALSE(check.sharedAndSaturated) << attack.name << ": within what the pool can hold";
    }
}

std::vector<std::string> knownAttackNames() {
    std::vector<std::string> names;
    for (const auto& attack : knownAttacks()) {
        if (std::find(names.begin(), names.end(), attack.name) == names.end()) {
            names.push_back(attack.name);
        }
    }
    return names;
}

INSTANTIATE_TEST_SUITE_P(Attacks, KnownAttackTest, ::testing::ValuesIn(knownAttackNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name;
                             for (const char c : info.param) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// A few thousand scenarios in all; the sanitizer build, some hundred times slower at this, checks a
// few for what only it sees, and leaves the search to the other builds.
#ifdef BRIVON_PROGRAMS_UNDER_SANITIZERS
constexpr std::uint64_t shards = 2;
constexpr std::size_t scenariosPerShard = 5;
#else
constexpr std::uint64_t shards = 8;
constexpr std::size_t scenariosPerShard = 250;
#endif

class AdmissionSearchShardTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(AdmissionSearchShardTest, NoDrawnAttackKeepsTheOwnerOutLongerThanTwiceItsTimeAlonePlusASecond) {
    const auto firstSeed = GetParam() * 100'000 + 1;
    const auto summary = searchScenarios(firstSeed, scenariosPerShard);
    for (const auto& failure : summary.failures) {
        ADD_FAILURE() << "shrunk to:\n" << failure.report();
    }
    EXPECT_EQ(summary.failureCount, 0u) << summary.scenarios << " scenarios from seed " << firstSeed;
}

INSTANTIATE_TEST_SUITE_P(Shards, AdmissionSearchShardTest, ::testing::Range<std::uint64_t>(0, shards));

}  // namespace
}  // namespace kestrand::search
