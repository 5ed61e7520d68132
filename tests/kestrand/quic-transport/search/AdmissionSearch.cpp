#include "tests/kestrand/quic-transport/search/AdmissionSearch.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

namespace kestrand::search {

namespace {

constexpr double boundMultiple = 2;
constexpr double boundSlackMilliseconds = 1'000;
// Alone, the owner keeps trying for longer than a try lasts under attack (AdmissionWorld's
// tryLimit): a path that loses the same flight twice in a row keeps it waiting for the third copy,
// seven seconds and more on the slowest path, and what that costs it alone is what its bound is
// made of. A try still kept out after this is kept out with no populations, never excused.
constexpr double aloneGivesUpAfterMilliseconds = 30'000;

// "refused x12, pushed out", in the order each first came.
std::string joined(const std::vector<std::string>& parts) {
    std::vector<std::pair<std::string, int>> counted;
    for (const auto& part : parts) {
        auto found = std::find_if(counted.begin(), counted.end(),
                                  [&](const auto& each) { return each.first == part; });
        if (found == counted.end()) {
            counted.emplace_back(part, 1);
        } else {
            ++found->second;
        }
    }
    std::string text;
    for (const auto& [part, count] : counted) {
        text += (text.empty() ? "" : ", ") + part + (count > 1 ? " x" + std::to_string(count) : "");
    }
    return text;
}

// Twice the owner's time alone plus a second, and what its path's losses cost it under attack: on
// its Retry round trip, and the attempts a lost handshake flight cost it.
double boundOf(const TryOutcome& attacked, const TryOutcome& alone) {
    return boundMultiple * *alone.admittedAfter + boundSlackMilliseconds + attacked.retryLosses +
           attacked.handshakeLosses;
}

// The tries of `run` that broke the owner's property against its time alone, a line each.
struct Violations {
    std::vector<std::string> lines;
    std::vector<std::size_t> tries;
};

Violations violationsOf(const WorldOutcome& run, const WorldOutcome& alone) {
    Violations violations;
    for (std::size_t index = 0; index < run.tries.size(); ++index) {
        const auto& attacked = run.tries[index];
        const auto& unattacked = alone.tries[index];
        std::ostringstream line;
        if (!unattacked.admittedAfter) {
            line << "try " << index << ": kept out with no populations (" << joined(unattacked.failures)
                 << ")";
        } else if (!attacked.admittedAfter) {
            line << "try " << index << ": kept out for 10 s, " << attacked.attempts << " attempts ("
                 << joined(attacked.failures) << ")" << (attacked.doorShut ? ", door shut" : "") << "; alone "
                 << *unattacked.admittedAfter << " ms";
        } else if (*attacked.admittedAfter > boundOf(attacked, unattacked)) {
            line << "try " << index << ": admitted after " << *attacked.admittedAfter << " ms, bound "
                 << boundOf(attacked, unattacked) << " ms, " << attacked.attempts << " attempts ("
                 << joined(attacked.failures) << ")";
        } else {
            continue;
        }
        violations.lines.push_back(line.str());
        violations.tries.push_back(index);
    }
    return violations;
}

// Calls `job` with each of 0 to `count` - 1, on `threads` threads.
void onThreads(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& job) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (auto index = next.fetch_add(1); index < count; index = next.fetch_add(1)) {
            job(index);
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t thread = 1; thread < std::min(threads, count); ++thread) {
        pool.emplace_back(work);
    }
    work();
    for (auto& thread : pool) {
        thread.join();
    }
}

// Whether `run`, a re-check with its populations' arrivals moved by `shift`, broke every try the
// attack broke (`broken`, its broken tries). Moved, it must have broken each by shutting the door.
bool breaksTheSameTries(const Check& check, const WorldOutcome& run, const std::vector<std::size_t>& broken,
                        Milliseconds shift) {
    return !check.brokenTries.empty() &&
           std::all_of(check.brokenTries.begin(), check.brokenTries.end(), [&](std::size_t index) {
               return std::find(broken.begin(), broken.end(), index) != broken.end() &&
                      (shift.count() == 0 || run.tries[index].doorShut);
           });
}

// When the shared populations alone are re-checked. At the attack's own moments first. Where the
// attack broke every broken try by shutting the owner's door, also with their arrivals moved a
// little earlier or later: the attempt limiter counts failures by address, so only connections
// from the owner's own address shut its door, and what the others do moves only the moments at
// which those connections fail (a busy host asks them for a Retry, a round trip more). A door shut
// at the eighth failure of a minute then shuts a moment before or after the owner comes, as
// chance has it.
std::vector<Milliseconds> reCheckShifts(const Check& check) {
    const bool doorShutOnEveryBrokenTry =
        std::all_of(check.brokenTries.begin(), check.brokenTries.end(),
                    [&](std::size_t index) { return check.attacked.tries[index].doorShut; });
    if (!doorShutOnEveryBrokenTry) {
        return {Milliseconds{0}};
    }
    return {Milliseconds{0},    Milliseconds{-250},  Milliseconds{250},
            Milliseconds{-500}, Milliseconds{500},   Milliseconds{-1000},
            Milliseconds{1000}, Milliseconds{-2000}, Milliseconds{2000}};
}

bool keptOutAlone(const WorldOutcome& alone) {
    return std::any_of(alone.tries.begin(), alone.tries.end(),
                       [](const TryOutcome& each) { return !each.admittedAfter; });
}

}  // namespace

std::string describeTries(const WorldOutcome& outcome) {
    std::ostringstream out;
    for (const auto& attempt : outcome.tries) {
        out << (&attempt == outcome.tries.data() ? "" : " ") << "["
            << (attempt.admittedAfter ? std::to_string(static_cast<long long>(*attempt.admittedAfter)) + " ms"
                                      : std::string("kept out"))
            << ", " << attempt.attempts << " attempts";
        if (attempt.turnedAway > 0) {
            out << ", " << attempt.turnedAway << " turned away";
        }
        if (attempt.doorShut) {
            out << ", door shut";
        }
        out << "]";
    }
    return out.str();
}

Check checkScenario(const Scenario& scenario) {
    Check check;
    check.scenario = scenario;
    check.alone = runScenario(
        scenario, PopulationsPresent::none,
        std::vector<double>(static_cast<std::size_t>(scenario.owner.tries), aloneGivesUpAfterMilliseconds));
    // Where losses make the owner slow even alone, it keeps trying for as long as its bound allows,
    // and then some: its Retry round trip may lose a datagram or two.
    std::vector<double> giveUpAfter;
    for (const auto& alone : check.alone.tries) {
        giveUpAfter.push_back(
            alone.admittedAfter ? boundMultiple * *alone.admittedAfter + boundSlackMilliseconds + 3'000 : 0);
    }
    check.attacked = runScenario(scenario, PopulationsPresent::all, giveUpAfter);
    auto violations = violationsOf(check.attacked, check.alone);
    check.violations = std::move(violations.lines);
    check.brokenTries = std::move(violations.tries);
    const bool anyShares =
        std::any_of(scenario.populations.begin(), scenario.populations.end(),
                    [&](const Population& each) { return sharesTheOwnersNetworks(scenario, each); });
    // Only when it broke, so that a search pays for re-checks only where they tell something.
    if (!check.violations.empty() && anyShares && !keptOutAlone(check.alone)) {
        for (const auto shift : reCheckShifts(check)) {
            auto moved = scenario;
            for (auto& population : moved.populations) {
                population.startsAt += shift;
            }
            auto run = runScenario(moved, PopulationsPresent::sharingTheOwnersNetworks, giveUpAfter,
                                   check.attacked.hostBusy);
            auto shared = violationsOf(run, check.alone);
            const bool same = breaksTheSameTries(check, run, shared.tries, shift);
            if (same || !check.sharedAlone) {
                check.sharedAlone = std::move(run);
                check.sharedAloneViolations = std::move(shared.lines);
                check.sharedAloneBrokenTries = std::move(shared.tries);
                check.sharedAloneShift = shift;
            }
            if (same) {
                break;
            }
        }
    }
    if (!check.violations.empty() && !check.excused() && !keptOutAlone(check.alone) &&
        scenario.owner.vouched != OwnerPlan::Vouched::whereItTries) {
        auto toldApart = scenario;
        toldApart.owner.vouched = OwnerPlan::Vouched::whereItTries;
        for (auto& population : toldApart.populations) {
            if (population.source == SourceKind::ownerAddress && !scenario.owner.fromNewNetwork) {
                population.source = SourceKind::freshSlash24s;  // one network of its own, one address
                population.networks = 1;
            }
        }
        check.toldApart = runScenario(toldApart, PopulationsPresent::all, giveUpAfter);
        check.toldApartBrokenTries = violationsOf(*check.toldApart, check.alone).tries;
    }
    return check;
}

bool Check::atALimit() const {
    return toldApart && toldApart->answersCutOff.empty() &&
           std::none_of(brokenTries.begin(), brokenTries.end(), [&](std::size_t index) {
               return std::find(toldApartBrokenTries.begin(), toldApartBrokenTries.end(), index) !=
                      toldApartBrokenTries.end();
           });
}

bool Check::excused() const {
    return sharedAlone && breaksTheSameTries(*this, *sharedAlone, sharedAloneBrokenTries, sharedAloneShift);
}

std::string Check::report() const {
    std::ostringstream out;
    out << scenario.describe() << "\n";
    for (const auto& violation : violations) {
        out << "  " << violation << "\n";
    }
    for (const auto& cutOff : attacked.answersCutOff) {
        out << "  answer cut off: " << cutOff << "\n";
    }
    if (sharedAlone) {
        out << "  with only the populations sharing its networks";
        if (sharedAloneShift.count() != 0) {
            out << ", their arrivals moved " << (sharedAloneShift.count() > 0 ? "+" : "")
                << sharedAloneShift.count() << " ms";
        }
        out << ": " << describeTries(*sharedAlone)
            << (excused() ? ": the same tries broken, by them alone"
                          : ": not every broken try breaks, so the others' share is at fault")
            << "\n";
        for (const auto& violation : sharedAloneViolations) {
            out << "    " << violation << "\n";
        }
    }
    if (toldApart) {
        out << "  told apart (vouched for wherever it tries, the populations on its address behind one of "
               "their own): "
            << describeTries(*toldApart)
            << (atALimit() ? ": it holds, so it lost only to those it shares its address with or to equals"
                           : ": it breaks all the same")
            << "\n";
    }
    out << "  alone: " << describeTries(alone) << "; attacked: " << describeTries(attacked) << "\n";
    out << "  populations: " << attacked.populationConnections << " connections, "
        << attacked.populationConnectionsPooled << " pooled, the pool held at most " << attacked.mostPooled;
    if (attacked.answeredWithoutSession > 0) {
        out << "; " << attacked.answeredWithoutSession << " paired clients answered without a session, "
            << attacked.answersReceived << " received it";
    }
    out << "\n";
    return out.str();
}

Check minimize(Check failing, std::size_t budget) {
    bool shrunk = true;
    while (shrunk && budget > 0) {
        shrunk = false;
        for (const auto& simpler : simplerScenarios(failing.scenario)) {
            if (budget == 0) {
                break;
            }
            --budget;
            auto check = checkScenario(simpler);
            // A fault shrinks to a fault, a failure at a limit to one at a limit.
            if (check.fails() && check.atALimit() == failing.atALimit()) {
                failing = std::move(check);
                shrunk = true;
                break;
            }
        }
    }
    return failing;
}

SearchSummary searchScenarios(std::uint64_t firstSeed, std::size_t count, const SearchOptions& options,
                              const std::function<void(std::size_t)>& progress) {
    SearchSummary summary;
    std::mutex mutex;
    std::vector<Check> failing;
    std::vector<Check> excused;
    onThreads(count, options.threads, [&](std::size_t index) {
        auto scenario = generateScenario(firstSeed + index, options.maximumRate);
        scenario.turnAway = options.turnAway;
        auto check = checkScenario(scenario);
        std::lock_guard lock(mutex);
        ++summary.scenarios;
        summary.tries += check.attacked.tries.size();
        summary.answeredWithoutSession += check.attacked.answeredWithoutSession;
        summary.answersReceived += check.attacked.answersReceived;
        summary.answersLostTwice += check.attacked.answersLostTwice;
        summary.answersCutOff += check.attacked.answersCutOff.size();
        summary.scenariosWithAnswersCutOff += check.attacked.answersCutOff.empty() ? 0 : 1;
        for (std::size_t t = 0; t < check.attacked.tries.size(); ++t) {
            const auto& attacked = check.attacked.tries[t];
            const auto& alone = check.alone.tries[t];
            summary.triesWithTheDoorShut += attacked.doorShut ? 1 : 0;
            if (attacked.admittedAfter && alone.admittedAfter && *alone.admittedAfter > 0) {
                const double ratio =
                    (*attacked.admittedAfter - boundSlackMilliseconds) / *alone.admittedAfter;
                if (ratio > summary.worstRatio) {
                    summary.worstRatio = ratio;
                    summary.worstRatioSeed = check.scenario.seed;
                }
            }
        }
        if (check.fails()) {
            failing.push_back(std::move(check));
        } else if (check.excused()) {
            excused.push_back(std::move(check));
        }
        if (progress) {
            progress(summary.scenarios);
        }
    });
    const auto bySeed = [](const Check& a, const Check& b) { return a.scenario.seed < b.scenario.seed; };
    std::sort(failing.begin(), failing.end(), bySeed);
    std::sort(excused.begin(), excused.end(), bySeed);
    summary.failureCount = failing.size();
    for (const auto& check : failing) {
        summary.failingSeeds.push_back(check.scenario.seed);
        if (check.atALimit()) {
            summary.atALimitSeeds.push_back(check.scenario.seed);
        }
    }
    summary.excusedCount = excused.size();
    for (auto& check : excused) {
        summary.excusedSeeds.push_back(check.scenario.seed);
        if (summary.excused.size() < options.keep) {
            summary.excused.push_back(std::move(check));
        }
    }
    summary.failures.resize(std::min(failing.size(), options.keep));
    onThreads(summary.failures.size(), options.threads, [&](std::size_t index) {
        summary.failures[index] = minimize(std::move(failing[index]), options.shrinkBudget);
    });
    return summary;
}

}  // namespace kestrand::search
