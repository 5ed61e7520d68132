#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/kestrand/quic-transport/search/AdmissionScenario.hpp"

namespace kestrand::search {

// One try of the owner: from its first connection attempt until the host's admission answer reached
// it, trying again 200 ms after each attempt it saw fail, for up to 10 s.
struct TryOutcome {
    // Milliseconds from the first attempt to the admission answer; none when it gave up.
    std::optional<double> admittedAfter;
    int attempts = 0;
    // The attempt limiter refused the owner's address at least once during the try.
    bool doorShut = false;
    // What ended the attempts that failed, in order ("refused", "pushed out", ...).
    std::vector<std::string> failures;
    // The most milliseconds any attempt of the try lost to losses on its Retry round trip, which
    // only a busy host asks for: the path's losses, not the attackers' doing.
    double retryLosses = 0;
};

struct WorldOutcome {
    std::vector<TryOutcome> tries;
    // Attacker connections begun, and how many of them the host let into its handshake pool.
    std::uint64_t attackerConnections = 0;
    std::uint64_t attackerConnectionsPooled = 0;
    // The most connections the handshake pool held at once.
    std::size_t mostPooled = 0;
    // Requests the session service turned away that came from an address the owner tried from
    // (other devices behind it): the attempt limiter counts them against that address.
    std::uint64_t requestsTurnedAwayFromTheOwnersAddress = 0;
};

// Runs `scenario` on a manual clock against the direct listener's real admission (the slot
// arbiter with its handshake pool and source standing, and the real attempt limiter behind it).
// Everything around them is a model: the QUIC handshake as flights over each side's path with the
// owner's losses and its retransmission timers, the Retry a busy host asks for, and the session
// service's side of admission (its one unanswered connection per source, its accounting, the
// answer to a request). Without `withAttackers` the owner comes in alone: its unattacked times.
// `giveUpAfter` (milliseconds, by try): how long each try lasts before the owner gives up, 10 s when
// not given.
WorldOutcome runScenario(const Scenario& scenario, bool withAttackers,
                         const std::vector<double>& giveUpAfter = {});

}  // namespace kestrand::search
