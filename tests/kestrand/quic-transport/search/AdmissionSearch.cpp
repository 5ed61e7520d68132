#include "tests/kestrand/quic-transport/search/AdmissionSearch.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "kestrand/quic-transport/QUICNativeHandshakePool.hpp"

namespace kestrand::search {

namespace {

constexpr double boundMultiple = 2;
constexpr double boundSlackMilliseconds = 1'000;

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

// Twice the owner's time alone plus a second, and what losses on its Retry round trip cost it.
double boundOf(const TryOutcome& attacked, const TryOutcome& alone) {
    return boundMultiple * *alone.admittedAfter + boundSlackMilliseconds + attacked.retryLosses;
}

bool sharesTheOwnersNetworks(const Scenario& scenario, const Population& population) {
    if (scenario.owner.fromNewNetwork) {
        return false;  // the owner's home networks only
    }
    return population.source == SourceKind::ownerAddress || population.source == SourceKind::ownerSlash64 ||
           population.source == SourceKind::ownerSlash24;
}

}  // namespace

bool sharesTheOwnersNetworksAtSaturation(const Scenario& scenario) {
    const double saturation =
        static_cast<double>(QUICNativeHandshakePool::capacity - QUICNativeHandshakePool::headroom) /
        std::chrono::duration<double>(QUICNativeHandshakePool::handshakeAllowance).count();
    double rate = 0;
    bool shared = false;
    for (const auto& population : scenario.populations) {
        rate += population.rate;
        shared = shared || sharesTheOwnersNetworks(scenario, population);
    }
    return shared && rate >= saturation;
}

Check checkScenario(const Scenario& scenario) {
    Check check;
    check.scenario = scenario;
    check.alone = runScenario(scenario, false);
    // Where losses make the owner slow even alone, it keeps trying for as long as its bound allows,
    // and then some: its Retry round trip may lose a datagram or two.
    std::vector<double> giveUpAfter;
    for (const auto& alone : check.alone.tries) {
        giveUpAfter.push_back(
            alone.admittedAfter ? boundMultiple * *alone.admittedAfter + boundSlackMilliseconds + 3'000 : 0);
    }
    check.attacked = runScenario(scenario, true, giveUpAfter);
    bool everyBreakShut = true;
    for (std::size_t index = 0; index < check.attacked.tries.size(); ++index) {
        const auto& attacked = check.attacked.tries[index];
        const auto& alone = check.alone.tries[index];
        std::ostringstream line;
        if (!alone.admittedAfter) {
            line << "try " << index << ": kept out with no attackers (" << joined(alone.failures) << ")";
        } else if (!attacked.admittedAfter) {
            line << "try " << index << ": kept out for 10 s, " << attacked.attempts << " attempts ("
                 << joined(attacked.failures) << "); alone " << *alone.admittedAfter << " ms";
        } else if (*attacked.admittedAfter > boundOf(attacked, alone)) {
            line << "try " << index << ": admitted after " << *attacked.admittedAfter << " ms, bound "
                 << boundOf(attacked, alone) << " ms, " << attacked.attempts << " attempts ("
                 << joined(attacked.failures) << ")";
        } else {
            continue;
        }
        check.violations.push_back(line.str());
        everyBreakShut = everyBreakShut && attacked.doorShut && alone.admittedAfter;
    }
    check.doorShutByItsAddress = !check.violations.empty() && everyBreakShut &&
                                 check.attacked.requestsTurnedAwayFromTheOwnersAddress > 0;
    check.sharedAndSaturated = sharesTheOwnersNetworksAtSaturation(scenario);
    return check;
}

std::string Check::report() const {
    std::ostringstream out;
    out << scenario.describe() << "\n";
    for (const auto& violation : violations) {
        out << "  " << violation << "\n";
    }
    out << "  attackers: " << attacked.attackerConnections << " connections, "
        << attacked.attackerConnectionsPooled << " pooled, the pool held at most " << attacked.mostPooled
        << "\n";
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
            if (check.fails()) {
                failing = std::move(check);
                shrunk = true;
                break;
            }
        }
    }
    return failing;
}

SearchSummary searchScenarios(std::uint64_t firstSeed, std::size_t count, double maximumRate,
                              std::size_t threads, std::size_t keep,
                              const std::function<void(std::size_t)>& progress) {
    SearchSummary summary;
    std::mutex mutex;
    std::atomic<std::size_t> next{0};
    std::vector<Check> failing;
    const auto work = [&] {
        for (;;) {
            const auto index = next.fetch_add(1);
            if (index >= count) {
                return;
            }
            auto check = checkScenario(generateScenario(firstSeed + index, maximumRate));
            std::lock_guard lock(mutex);
            ++summary.scenarios;
            summary.tries += check.attacked.tries.size();
            for (std::size_t t = 0; t < check.attacked.tries.size(); ++t) {
                const auto& attacked = check.attacked.tries[t];
                const auto& alone = check.alone.tries[t];
                if (attacked.admittedAfter && alone.admittedAfter && *alone.admittedAfter > 0) {
                    const double ratio =
                        (*attacked.admittedAfter - boundSlackMilliseconds) / *alone.admittedAfter;
                    if (ratio > summary.worstRatio) {
                        summary.worstRatio = ratio;
                        summary.worstRatioSeed = check.scenario.seed;
                    }
                }
            }
            if (check.sharedAndSaturated) {
                ++summary.sharedAndSaturatedScenarios;
                for (std::size_t t = 0; t < check.attacked.tries.size(); ++t) {
                    const auto& attacked = check.attacked.tries[t];
                    const auto& alone = check.alone.tries[t];
                    ++summary.sharedAndSaturatedTries;
                    if (attacked.admittedAfter) {
                        ++summary.sharedAndSaturatedAdmitted;
                        if (alone.admittedAfter && *attacked.admittedAfter <= boundOf(attacked, alone)) {
                            ++summary.sharedAndSaturatedWithinBound;
                        }
                    }
                }
            }
            if (check.fails()) {
                ++summary.failureCount;
                failing.push_back(std::move(check));
            } else if (check.doorShutByItsAddress) {
                ++summary.doorShutCount;
                if (summary.doorShut.size() < keep) {
                    summary.doorShut.push_back(std::move(check));
                }
            }
            if (progress) {
                progress(summary.scenarios);
            }
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t thread = 1; thread < threads; ++thread) {
        pool.emplace_back(work);
    }
    work();
    for (auto& thread : pool) {
        thread.join();
    }
    std::sort(failing.begin(), failing.end(),
              [](const Check& a, const Check& b) { return a.scenario.seed < b.scenario.seed; });
    for (std::size_t index = 0; index < failing.size() && index < keep; ++index) {
        summary.failures.push_back(minimize(std::move(failing[index])));
    }
    return summary;
}

}  // namespace kestrand::search
