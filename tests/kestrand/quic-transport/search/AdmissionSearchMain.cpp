// Searches for scenarios in which attackers keep the owner out of the direct listener longer than
// its admission property allows, on the manual clock. CI runs a short search
// (AdmissionSearchTest); this program runs long ones by hand:
//
//   admission-search [--scenarios N] [--first-seed S] [--rate R] [--threads T] [--keep K]
//   admission-search --seed S       one scenario: what happened on each try, shrunk if it fails
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "tests/kestrand/quic-transport/search/AdmissionSearch.hpp"

namespace {

using namespace kestrand::search;

void printTries(const char* title, const WorldOutcome& outcome) {
    std::cout << "  " << title << ":";
    for (const auto& attempt : outcome.tries) {
        std::cout << " ["
                  << (attempt.admittedAfter ? std::to_string(*attempt.admittedAfter) + " ms" : "kept out")
                  << ", " << attempt.attempts << " attempts" << (attempt.doorShut ? ", door shut" : "")
                  << "]";
    }
    std::cout << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t scenarios = 1'000;
    std::uint64_t firstSeed = 1;
    double rate = 500;
    std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
    std::size_t keep = 5;
    long single = -1;
    for (int index = 1; index + 1 < argc; index += 2) {
        const std::string flag = argv[index];
        const std::string value = argv[index + 1];
        if (flag == "--scenarios") {
            scenarios = std::stoul(value);
        } else if (flag == "--first-seed") {
            firstSeed = std::stoull(value);
        } else if (flag == "--rate") {
            rate = std::stod(value);
        } else if (flag == "--threads") {
            threads = std::stoul(value);
        } else if (flag == "--keep") {
            keep = std::stoul(value);
        } else if (flag == "--seed") {
            single = std::stol(value);
        } else {
            std::cerr << "unknown flag " << flag << "\n";
            return 2;
        }
    }
    if (single >= 0) {
        auto check = checkScenario(generateScenario(static_cast<std::uint64_t>(single), rate));
        std::cout << check.report();
        printTries("alone", check.alone);
        printTries("attacked", check.attacked);
        if (check.fails()) {
            auto shrunk = minimize(check);
            std::cout << "shrunk:\n" << shrunk.report();
            printTries("alone", shrunk.alone);
            printTries("attacked", shrunk.attacked);
        }
        return check.fails() ? 1 : 0;
    }
    const auto started = std::chrono::steady_clock::now();
    const auto summary = searchScenarios(firstSeed, scenarios, rate, threads, keep, [&](std::size_t done) {
        if (done % 1'000 == 0) {
            std::cerr << done << " scenarios\n";
        }
    });
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout
        << summary.scenarios << " scenarios (" << summary.tries << " tries) from seed " << firstSeed << " in "
        << seconds << " s: " << summary.failureCount << " failing, " << summary.doorShutCount
        << " with the owner's door shut by wrong requests from its own address; worst attacked/alone ratio "
        << summary.worstRatio << " (seed " << summary.worstRatioSeed << ")\n"
        << summary.sharedAndSaturatedScenarios << " scenarios share the owner's networks at a rate the pool "
        << "cannot hold: of their " << summary.sharedAndSaturatedTries << " tries "
        << summary.sharedAndSaturatedAdmitted << " admitted, " << summary.sharedAndSaturatedWithinBound
        << " within the bound\n";
    for (const auto& failure : summary.failures) {
        std::cout << "FAIL (shrunk) " << failure.report();
    }
    for (const auto& shut : summary.doorShut) {
        std::cout << "DOOR " << shut.report();
    }
    return summary.failureCount == 0 ? 0 : 1;
}
