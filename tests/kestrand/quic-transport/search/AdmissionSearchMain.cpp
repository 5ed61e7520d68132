// Searches for scenarios in which attackers keep the owner out of the direct listener longer than
// its admission property allows, or cut off the answer of a paired client answered without a
// session, on the manual clock. CI runs a short search (AdmissionSearchTest); this program runs
// long ones by hand:
//
//   admission-search [--scenarios N] [--first-seed S] [--rate R] [--threads T] [--keep K]
//                    [--silent-turn-away]
//   admission-search --seed S [--silent-turn-away]   one scenario: what happened on each try, shrunk
//                                                   if it fails
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "tests/kestrand/quic-transport/search/AdmissionSearch.hpp"

namespace {

using namespace kestrand::search;

void printCheck(const Check& check) {
    std::cout << check.report();
}

void printSeeds(const char* title, const std::vector<std::uint64_t>& seeds) {
    if (seeds.empty()) {
        return;
    }
    std::cout << title << " (" << seeds.size() << "):";
    for (const auto seed : seeds) {
        std::cout << " " << seed;
    }
    std::cout << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t scenarios = 1'000;
    std::uint64_t firstSeed = 1;
    SearchOptions options;
    // hardware_concurrency may report 0 when it cannot tell, so at least one thread is always
    // used; --threads can still set it to anything afterwards.
    options.threads = std::max(1u, std::thread::hardware_concurrency());
    // -1 means no --seed was given; any non-negative value switches to the one-scenario mode below
    // instead of a search.
    long single = -1;
    for (int index = 1; index < argc; ++index) {
        const std::string flag = argv[index];
        // This is the only flag without a value, so it is handled before the check that a value
        // follows.
        if (flag == "--silent-turn-away") {
            options.turnAway = TurnAway::silent;
            continue;
        }
        // Every other flag reads the next argument as its value, so a flag given last, such as
        // "--rate" alone, exits with 2 before anything runs.
        if (index + 1 >= argc) {
            std::cerr << "flag " << flag << " needs a value\n";
            return 2;
        }
        const std::string value = argv[++index];
        if (flag == "--scenarios") {
            scenarios = std::stoul(value);
        } else if (flag == "--first-seed") {
            firstSeed = std::stoull(value);
        } else if (flag == "--rate") {
            options.maximumRate = std::stod(value);
        } else if (flag == "--threads") {
            options.threads = std::stoul(value);
        } else if (flag == "--keep") {
            options.keep = std::stoul(value);
        } else if (flag == "--seed") {
            single = std::stol(value);
        } else {
            std::cerr << "unknown flag " << flag << "\n";
            return 2;
        }
    }
    // One scenario: its report, then a verdict in which failing comes before excused, because
    // fails() already excludes excused breaks. Only a failing one is shrunk, and only it exits
    // with 1, so an excused scenario exits 0.
    if (single >= 0) {
        auto scenario = generateScenario(static_cast<std::uint64_t>(single), options.maximumRate);
        scenario.turnAway = options.turnAway;
        auto check = checkScenario(scenario);
        printCheck(check);
        std::cout << (check.fails() ? "FAILS" : check.excused() ? "EXCUSED" : "HOLDS") << "\n";
        if (check.fails()) {
            std::cout << "shrunk:\n";
            // minimize takes its own copy, so the verdict and exit code below still come from the
            // unshrunk check.
            printCheck(minimize(check, options.shrinkBudget));
        }
        return check.fails() ? 1 : 0;
    }
    const auto started = std::chrono::steady_clock::now();
    // searchScenarios calls progress under its mutex with the running count, so each multiple of
    // 1,000 is seen once; the counts go to stderr to keep stdout for the summary.
    const auto summary = searchScenarios(firstSeed, scenarios, options, [&](std::size_t done) {
        if (done % 1'000 == 0) {
            std::cerr << done << " scenarios\n";
        }
    });
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << summary.scenarios << " scenarios (" << summary.tries << " tries) from seed " << firstSeed
              << ", the host turning newcomers away "
              << (options.turnAway == TurnAway::silent ? "silently" : "with a close") << ", in " << seconds
              << " s: " << summary.failureCount << " failing, " << summary.excusedCount
              << " excused (broken by the populations sharing the owner's networks alone)\n"
              << "the attempt limiter shut the owner's door on " << summary.triesWithTheDoorShut
              << " tries; worst attacked/alone ratio " << summary.worstRatio << " (seed "
              << summary.worstRatioSeed << ")\n"
              << summary.answeredWithoutSession
              << " paired clients answered without a session: " << summary.answersReceived
              << " received their answer, " << summary.answersLostTwice
              << " did not, their path having lost it twice in a row, " << summary.answersCutOff
              << " had it cut off by the host (in " << summary.scenariosWithAnswersCutOff << " scenarios)\n";
    // These are at most options.keep failures, the lowest seeds, each shrunk within
    // options.shrinkBudget checks.
    for (const auto& failure : summary.failures) {
        std::cout << "FAIL (shrunk) ";
        printCheck(failure);
    }
    printSeeds("failing seeds", summary.failingSeeds);
    // These seeds are a subset of the failing seeds just printed, and they are counted in
    // failureCount too.
    printSeeds("of them, at a limit (lost only to those it shares its address with or to equals)",
               summary.atALimitSeeds);
    for (const auto& excused : summary.excused) {
        std::cout << "EXCUSED ";
        printCheck(excused);
    }
    printSeeds("excused seeds", summary.excusedSeeds);
    // Any failing scenario, even one only at a limit, makes the exit code 1; excused scenarios
    // never do.
    return summary.failureCount == 0 ? 0 : 1;
}
