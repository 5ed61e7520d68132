// The owner against attacks on the direct listener's admission, on the manual clock: the attacks
// that kept it out before, by name, and then a short search for attacks nobody named
// (AdmissionSearchMain.cpp runs long ones). Each checks too that every paired client the host
// answered without a session got its answer (AdmissionSearch.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <string>
#include <tuple>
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

// A scenario with the arrivals and losses a search met at `seed`.
Scenario metAt(std::uint64_t seed, OwnerPlan plan, std::vector<Population> populations) {
    auto made = named("", std::move(plan), std::move(populations)).scenario;
    made.seed = seed;
    return made;
}

OwnerPlan oneTry(OwnerPlan plan) {
    plan.tries = 1;
    return plan;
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
    // Neighbours on the networks it tries from, far below what the pool holds, beside a crowd that
    // fills it, both under way for ten seconds: the crowd must not turn the neighbours' share into
    // the owner's loss.
    for (const bool ipv6 : {true, false}) {
        for (const auto oneWay : {300ms, 50ms}) {
            auto neighbours =
                population(ipv6 ? SourceKind::ownerSlash64 : SourceKind::ownerSlash24, Behaviour::stall, 5);
            neighbours.startsAt = -10'000ms;
            auto crowd = population(SourceKind::freshSlash32s, Behaviour::resendingStall, 480, 2'000);
            crowd.retryDelay = 800ms;
            crowd.startsAt = -10'000ms;
            attacks.push_back(named("stalls from its network beside a crowd that fills the pool",
                                    owner(ipv6, oneWay), {neighbours, crowd}));
        }
    }
    // Stalls from fresh /32s at 420 a second, each holding the Retry to earn close to the longest
    // allowance, so that they keep most of the pool within it: the owner, a stranger and so their
    // equal, must still come as one of the places they leave is free.
    for (const bool ipv6 : {false, true}) {
        auto crowd = population(SourceKind::freshSlash32s, Behaviour::stall, 420, 460);
        crowd.retryDelay = 763ms;
        crowd.startsAt = -7'000ms;
        auto stranger = owner(ipv6, 206ms);
        stranger.tries = 1;
        attacks.push_back(named("stalls holding most of the pool within their allowance", stranger, {crowd}));
    }
    // Stalls from never-seen networks in bursts, each burst more than the pool holds and each stall
    // holding the Retry to earn close to the longest allowance, though they come slower than the
    // host frees places: a burst must not take every place at once, leaving an owner who comes a
    // moment later nothing until their allowance is over. The arrivals a long search met.
    for (const auto& [ipv6, source, rate, networks, retryDelay, startsAt, oneWay, seed] : {
             std::tuple{false, SourceKind::freshSlash24s, 201.0, 1'287u, 714ms, -5'727ms, 100ms, 1'038'725u},
             std::tuple{true, SourceKind::freshSlash32s, 153.5, 757u, 569ms, -4'645ms, 400ms, 1'010'008u},
         }) {
        auto bursts = population(source, Behaviour::stall, rate, networks);
        bursts.arrivals = Arrivals::bursts;
        bursts.burstSeconds = 5;
        bursts.retryDelay = retryDelay;
        bursts.startsAt = startsAt;
        auto attack =
            named("bursts of stalls, each more than the pool holds", oneTry(owner(ipv6, oneWay)), {bursts});
        attack.scenario.seed = seed;
        attacks.push_back(attack);
    }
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
    // Paired clients that the host answers without a session, several at once over lossy paths:
    // the owner waits for a slot behind them, and a holder whose answer was lost keeps its slot
    // until the answer, sent again, has had time to arrive.
    for (const auto& [oneWay, rate] : {std::pair{50ms, 5.0}, {200ms, 4.0}}) {
        auto identities = population(SourceKind::freshSlash24s, Behaviour::asksIdentity, rate, 50);
        identities.arrivals = Arrivals::bursts;
        identities.oneWay = oneWay;
        identities.loss = 0.04;
        auto refusals = identities;
        refusals.source = SourceKind::freshSlash32s;
        refusals.behaviour = Behaviour::refusedByHost;
        attacks.push_back(named("paired clients answered without a session, several at once",
                                owner(false, 50ms), {identities, refusals}));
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

// A broken property is excused only when the populations that share the networks the owner tries
// from break it by themselves, its own plan kept: nothing tells their first flights or their
// requests from its own. A try kept out with no populations at all is never excused.
TEST(AdmissionCheckTest, ExcusesWhatThePopulationsSharingItsNetworksCauseByThemselvesAndNothingElse) {
    struct Case {
        const char* name;
        Scenario scenario;
        bool holds;
        bool excused;
    };
    auto wrongRequests = population(SourceKind::ownerAddress, Behaviour::wrongRequest, 1);
    wrongRequests.startsAt = -10'000ms;
    const auto ownerAlone = owner(false, 50ms);
    auto fromElsewhere = ownerAlone;
    fromElsewhere.fromNewNetwork = true;
    auto ownDoorShut = ownerAlone;
    ownDoorShut.ownWrongRequests = 8;
    // Wrong requests in bursts that hold their Retry long, to a host that holds nothing else: the
    // host asks none of them for a Retry, and the re-check must not either.
    auto burstsOnAnIdleHost = population(SourceKind::ownerAddress, Behaviour::wrongRequest, 1.9);
    burstsOnAnIdleHost.arrivals = Arrivals::bursts;
    burstsOnAnIdleHost.retryDelay = 851ms;
    burstsOnAnIdleHost.loss = 0.02;
    burstsOnAnIdleHost.startsAt = -4'601ms;
    const auto burstsAlone = metAt(1'019'319, oneTry(owner(false, 0ms)), {burstsOnAnIdleHost});
    // Wrong requests that began just before the owner, beside a paired client of elsewhere asking
    // for an identity once a second: what the host held for that client never made it ask the
    // requests that shut the owner's door for a Retry, and the re-check must not either.
    auto justBefore = population(SourceKind::ownerAddress, Behaviour::wrongRequest, 24.4);
    justBefore.retryDelay = 839ms;
    justBefore.startsAt = -314ms;
    auto askingElsewhere = population(SourceKind::oneSlash48, Behaviour::asksIdentity, 1);
    askingElsewhere.startsAt = 0ms;
    const auto beside = metAt(1'058'532, oneTry(owner(false, 25ms)), {justBefore, askingElsewhere});
    // Wrong requests from its address, one a second, shut its door at the eighth of a minute. With
    // them alone, that eighth fails a moment after the owner first comes, and it gets in; beside a
    // silent handshake a second from its /8, a moment before.
    auto oneASecond = population(SourceKind::ownerAddress, Behaviour::wrongRequest, 1);
    oneASecond.oneWay = 200ms;
    oneASecond.startsAt = -7'734ms;
    auto silentFromItsSlash8 = population(SourceKind::ownerSlash8Or32, Behaviour::silent, 1);
    silentFromItsSlash8.startsAt = 0ms;
    const auto eighthFailure = metAt(2'008'774, oneTry(owner(false, 0ms)), {oneASecond, silentFromItsSlash8});
    for (const auto& each : std::vector<Case>{
             {"wrong requests from its address shut its door",
              named("", ownerAlone, {wrongRequests}).scenario, false, true},
             {"the same while it tries from another network",
              named("", fromElsewhere, {wrongRequests}).scenario, true, false},
             {"wrong requests from its address, in bursts, with nobody else there", burstsAlone, false, true},
             {"wrong requests from its address beside a paired client of elsewhere", beside, false, true},
             {"wrong requests from its address shut its door a moment sooner beside others", eighthFailure,
              false, true},
             {"its own wrong requests shut its door with nobody else there",
              named("", ownDoorShut, {population(SourceKind::ownerAddress, Behaviour::stall, 2)}).scenario,
              false, false},
         }) {
        const auto check = checkScenario(each.scenario);
        EXPECT_EQ(check.holds(), each.holds) << each.name << "\n" << check.report();
        EXPECT_EQ(check.excused(), each.excused) << each.name << "\n" << check.report();
        EXPECT_EQ(check.fails(), !each.holds && !each.excused) << each.name << "\n" << check.report();
    }
}

// On the slowest path served, with losses, the owner's own path may lose the same flight twice in
// a row and keep it out for longer than a try lasts under attack. That is its time alone, and its
// bound is made of it: the same losses under attack break nothing.
TEST(AdmissionCheckTest, TheOwnersTimeAloneIsWhateverItsOwnPathCostsIt) {
    auto finishedLostTwice = owner(true, 400ms);
    finishedLostTwice.loss = 0.04;
    auto stallsFromItsSlash32 = population(SourceKind::ownerSlash8Or32, Behaviour::resendingStall, 1);
    stallsFromItsSlash32.startsAt = 0ms;
    // Its second try's Finished is lost twice.
    const auto finishedScenario = metAt(1'034'738, finishedLostTwice, {stallsFromItsSlash32});
    // Drawn by the search: the owner 400 ms away with a second device behind its address, and its
    // answer lost twice.
    const auto answerScenario = generateScenario(2'027'579);
    for (const auto& [name, scenario, slowTry] : {std::tuple{"its Finished lost twice", finishedScenario, 1},
                                                  {"its answer lost twice", answerScenario, 0}}) {
        const auto check = checkScenario(scenario);
        EXPECT_TRUE(check.holds()) << name << "\n" << check.report();
        const auto& alone = check.alone.tries.at(static_cast<std::size_t>(slowTry));
        EXPECT_GT(alone.admittedAfter.value_or(0), 10'000) << name << "\n" << check.report();
    }
}

// A few thousand scenarios in all; the sanitizer build, some hundred times slower at this, checks a
// few for what only it sees, and leaves the search to the other builds.
#ifdef BRIVON_PROGRAMS_UNDER_SANITIZERS
constexpr std::uint64_t shards = 2;
constexpr std::size_t scenariosPerShard = 5;
#else
constexpr std::uint64_t shards = 8;
constexpr std::size_t scenariosPerShard = 250;
#endif

// A failing shard shrinks its first failure only, and briefly: `admission-search --seed S` shrinks
// any of them further.
SearchOptions shardOptions() {
    SearchOptions options;
    options.keep = 1;
    options.shrinkBudget = 40;
    return options;
}

class AdmissionSearchShardTest : public ::testing::TestWithParam<std::uint64_t> {};

// Every drawn attack holds, or is excused, or fails only at a limit (Check::atALimit), which the
// shard names without failing: the long runs report those.
TEST_P(AdmissionSearchShardTest, NoDrawnAttackKeepsTheOwnerOutLongerThanTwiceItsTimeAlonePlusASecond) {
    const auto firstSeed = GetParam() * 100'000 + 1;
    const auto summary = searchScenarios(firstSeed, scenariosPerShard, shardOptions());
    for (const auto& failure : summary.failures) {
        if (!failure.atALimit()) {
            ADD_FAILURE() << "shrunk to:\n" << failure.report();
        }
    }
    std::string faults;
    for (const auto seed : summary.failingSeeds) {
        if (std::find(summary.atALimitSeeds.begin(), summary.atALimitSeeds.end(), seed) ==
            summary.atALimitSeeds.end()) {
            faults += " " + std::to_string(seed);
        }
    }
    EXPECT_TRUE(faults.empty()) << summary.scenarios << " scenarios from seed " << firstSeed
                                << "; failing seeds:" << faults;
    if (!summary.atALimitSeeds.empty()) {
        std::cout << summary.atALimitSeeds.size() << " failing at a limit, from seed " << firstSeed << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, AdmissionSearchShardTest, ::testing::Range<std::uint64_t>(0, shards));

}  // namespace
}  // namespace kestrand::search
