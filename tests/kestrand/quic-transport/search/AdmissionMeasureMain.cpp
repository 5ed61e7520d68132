// How the owner fares, try after try, in the crowds the host is measured against, with the host
// turning newcomers away with a close and without a word: the owner's admission time and attempts
// at the median and the 99th percentile, on the manual clock.
//
//   admission-measure [--runs R] [--tries T] [--threads N]
//
// Each row runs its scenario R times (each with other arrivals and losses), T tries a run. The
// crowds arrive as Poisson processes, so that tries meet them in every phase.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/kestrand/quic-transport/search/OwnerMeasurement.hpp"

namespace {

using namespace kestrand::search;
using namespace std::chrono_literals;

struct Row {
    std::string crowd;
    std::string owner;
    Scenario scenario;
};

Population crowd(SourceKind source, Behaviour behaviour, double rate, std::uint32_t networks) {
    Population made;
    made.source = source;
    made.behaviour = behaviour;
    made.rate = rate;
    made.networks = networks;
    made.arrivals = Arrivals::poisson;
    made.startsAt = -10'000ms;
    return made;
}

Row row(std::string name, Population population, bool ipv6, Milliseconds oneWay, double loss, int tries) {
    Row made;
    made.crowd = std::move(name);
    made.owner = (ipv6 ? "v6 " : "v4 ") + std::to_string(oneWay.count()) + " ms" +
                 (loss > 0 ? " " + std::to_string(static_cast<int>(loss * 100)) + " % loss" : "");
    made.scenario.seed = 1;
    made.scenario.owner.ipv6 = ipv6;
    made.scenario.owner.oneWay = oneWay;
    made.scenario.owner.loss = loss;
    made.scenario.owner.tries = tries;
    made.scenario.populations = {population};
    return made;
}

std::vector<Row> rows(int tries) {
    std::vector<Row> made;
    // Replayed hellos: stalls from a /32 never seen before each, their Retry held 700 ms.
    auto replayed = crowd(SourceKind::neverReusedSlash32s, Behaviour::stall, 1'000, 1);
    replayed.retryDelay = 700ms;
    for (const bool ipv6 : {true, false}) {
        made.push_back(
            row("stalls 1000/s, never-reused /32s, Retry held 700 ms", replayed, ipv6, 400ms, 0, tries));
    }
    for (const auto source : {SourceKind::freshSlash24s, SourceKind::freshSlash32s}) {
        const bool ipv6 = source == SourceKind::freshSlash32s;
        for (const auto behaviour : {Behaviour::resendingStall, Behaviour::silent}) {
            for (const double rate : {100.0, 500.0}) {
                const auto name = std::string(nameOf(behaviour)) + " " +
                                  std::to_string(static_cast<int>(rate)) + "/s, 2000 " + nameOf(source, ipv6);
                for (const auto& [oneWay, loss] :
                     {std::pair{0ms, 0.0}, {50ms, 0.0}, {400ms, 0.0}, {400ms, 0.04}}) {
                    made.push_back(
                        row(name, crowd(source, behaviour, rate, 2'000), ipv6, oneWay, loss, tries));
                }
            }
        }
    }
    return made;
}

std::string milliseconds(const std::optional<double>& value) {
    if (!value) {
        return "kept out";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", *value);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t runs = 16;
    int tries = 25;
    std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
    for (int index = 1; index + 1 < argc; index += 2) {
        const std::string flag = argv[index];
        const std::string value = argv[index + 1];
        if (flag == "--runs") {
            runs = std::stoul(value);
        } else if (flag == "--tries") {
            tries = std::stoi(value);
        } else if (flag == "--threads") {
            threads = std::stoul(value);
        } else {
            std::cerr << "unknown flag " << flag << "\n";
            return 2;
        }
    }
    const auto started = std::chrono::steady_clock::now();
    std::cout << "| crowd | owner | turn-away | tries | kept out | admitted p50 ms | p99 ms | attempts p50 | "
                 "p99 |\n"
              << "|---|---|---|---|---|---|---|---|---|\n";
    for (const auto& each : rows(tries)) {
        for (const auto turnAway : {TurnAway::close, TurnAway::silent}) {
            auto scenario = each.scenario;
            scenario.turnAway = turnAway;
            const auto measured = measureOwner(scenario, runs, threads);
            std::cout << "| " << each.crowd << " | " << each.owner << " | "
                      << (turnAway == TurnAway::close ? "close" : "silent") << " | " << measured.tries
                      << " | " << measured.keptOut << " | " << milliseconds(measured.admittedP50) << " | "
                      << milliseconds(measured.admittedP99) << " | " << measured.attemptsP50 << " | "
                      << measured.attemptsP99 << " |" << std::endl;
        }
    }
    std::cerr << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";
    return 0;
}
