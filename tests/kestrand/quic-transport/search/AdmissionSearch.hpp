#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/kestrand/quic-transport/search/AdmissionScenario.hpp"
#include "tests/kestrand/quic-transport/search/AdmissionWorld.hpp"

namespace kestrand::search {

// The properties every scenario must hold. The owner's: on every try it is admitted within twice
// its time with no populations plus a second (and what its path's losses cost it under attack:
// on its Retry round trip, and the attempts a lost handshake flight cost it).
// The answered clients': every paired client of a population that the host answered without a
// session receives its answer, unless its path lost that answer at least twice in a row.
//
// Nothing tells the owner's first flight from those of sources on the networks it tries from, nor
// its requests from theirs at the attempt limiter (which counts by address). So when the owner's
// property breaks, the scenario is run again with only the populations that share those networks
// (the owner's own plan kept as it is); if every try that broke breaks there too, the breaks are
// what they cause by themselves, and the scenario is excused. Where the attack shut the owner's
// door on every try it broke, they are also re-checked with their arrivals a moment sooner or
// later, as the others may move them (AdmissionSearch.cpp's reCheckShifts), and the re-check must
// shut its door on each of those tries. A try kept out with no populations at all (the owner alone
// gets 30 s) is never excused.
struct Check {
    Scenario scenario;
    WorldOutcome alone;
    WorldOutcome attacked;
    // One line for each of the owner's tries that broke its property, and their indices; empty when
    // it held.
    std::vector<std::string> violations;
    std::vector<std::size_t> brokenTries;
    // The run with only the populations sharing the owner's networks, when the owner's property
    // broke and some population shares them, and its tries that broke the property.
    std::optional<WorldOutcome> sharedAlone;
    std::vector<std::string> sharedAloneViolations;
    std::vector<std::size_t> sharedAloneBrokenTries;
    // How far the shared populations' arrivals were moved in that run (AdmissionSearch.cpp's
    // reCheckShifts): zero, or the first shift at which every broken try broke too.
    Milliseconds sharedAloneShift{0};
    // When the owner's property broke and was not excused: the run with the owner told apart from
    // everyone else in the only two ways the host cannot tell it apart by itself. The populations
    // that send from its own address send from one of their own (nothing tells a source from the
    // others behind its address: a home router, a carrier-grade NAT), and a paired client was
    // admitted lately from every address it tries from (a vouch, which only breaks ties between
    // equals: a stranger is one of any crowd of strangers). When this holds, the owner lost only to
    // those it shares its address with or to equals it cannot be told from: a limit of any host that
    // knows its sources by their addresses and what they did, not a fault of this one.
    std::optional<WorldOutcome> toldApart;
    std::vector<std::size_t> toldApartBrokenTries;
    bool atALimit() const;

    bool holds() const { return violations.empty() && attacked.answersCutOff.empty(); }
    // The owner's property broke, and each try that broke broke too with the shared populations
    // alone.
    bool excused() const;

    bool fails() const { return !attacked.answersCutOff.empty() || (!violations.empty() && !excused()); }
    // The scenario, each broken try with what its attempts met, each answer cut off, and the
    // re-check.
    std::string report() const;
};

Check checkScenario(const Scenario& scenario);

// Shrinks a failing scenario step by step (AdmissionScenario's simplerScenarios) while it still
// fails, at most `budget` checks.
Check minimize(Check failing, std::size_t budget = 200);

struct SearchOptions {
    double maximumRate = 500;
    std::size_t threads = 1;
    // How many failures are shrunk and kept (the first by seed), and how many excused scenarios
    // are kept with their re-checks.
    std::size_t keep = 5;
    std::size_t shrinkBudget = 200;
    TurnAway turnAway = TurnAway::close;
};

struct SearchSummary {
    std::size_t scenarios = 0;
    std::size_t tries = 0;
    // Failing scenarios, the first few of them shrunk.
    std::vector<Check> failures;
    std::size_t failureCount = 0;
    std::vector<std::uint64_t> failingSeeds;
    // Scenarios whose break the populations sharing the owner's networks cause by themselves: the
    // first few with their re-checks, and every seed.
    std::vector<Check> excused;
    std::size_t excusedCount = 0;
    std::vector<std::uint64_t> excusedSeeds;
    // Failing scenarios at a limit (Check::atALimit), by seed.
    std::vector<std::uint64_t> atALimitSeeds;
    // Tries during which the attempt limiter refused the owner's address at least once.
    std::size_t triesWithTheDoorShut = 0;
    // Paired clients of populations answered without a session, and what became of their answers.
    std::uint64_t answeredWithoutSession = 0;
    std::uint64_t answersReceived = 0;
    std::uint64_t answersLostTwice = 0;
    // Those whose answer the host cut off (the answers property broke), and in how many scenarios.
    std::uint64_t answersCutOff = 0;
    std::size_t scenariosWithAnswersCutOff = 0;
    double worstRatio = 0;
    std::uint64_t worstRatioSeed = 0;
};

// Checks the scenarios of seeds [firstSeed, firstSeed + count).
SearchSummary searchScenarios(std::uint64_t firstSeed, std::size_t count, const SearchOptions& options = {},
                              const std::function<void(std::size_t done)>& progress = {});

// "[880 ms, 2 attempts] [kept out, 14 attempts, 9 turned away, door shut]": what each try came to.
std::string describeTries(const WorldOutcome& outcome);

}  // namespace kestrand::search
