#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/kestrand/quic-transport/search/AdmissionScenario.hpp"

namespace kestrand::search {

// One try of the owner: from its first connection attempt until the host's admission answer reached
// it, trying again 200 ms after each attempt it saw fail, for up to 10 s.
struct TryOutcome {
    // Milliseconds from the first attempt to the admission answer; none when it gave up.
    std::optional<double> admittedAfter;
    int attempts = 0;
    // How often the host turned one of its attempts away before its handshake (the pool had no
    // place, or the attempt limiter refused its address), with a close or without a word.
    int turnedAway = 0;
    // The attempt limiter refused the owner's address at least once during the try.
    bool doorShut = false;
    // What ended the attempts that failed, in order ("refused", "pushed out", ...).
    std::vector<std::string> failures;
    // The most milliseconds any attempt of the try lost to losses on its Retry round trip, which
    // only a busy host asks for: the path's losses, not the attackers' doing.
    double retryLosses = 0;
    // What the attempts the host let go of after their path lost a flight of their handshake cost
    // the try (from each one's start to the next): held up by the loss past the round trip it
    // showed, such an attempt is one more stall to a host whose pool is full, and a busy host lets
    // it go where an idle one waits. The path's losses, not the attackers' doing.
    double handshakeLosses = 0;
};

struct WorldOutcome {
    std::vector<TryOutcome> tries;
    // Connections the populations began, and how many of them the host let into its handshake pool.
    std::uint64_t populationConnections = 0;
    std::uint64_t populationConnectionsPooled = 0;
    // The most connections the handshake pool held at once.
    std::size_t mostPooled = 0;
    // Failures the attempt limiter recorded against an address the owner tried from (requests turned
    // away or refused, identities asked from it): it counts them against that address.
    std::uint64_t failuresAtTheOwnersAddress = 0;
    // The populations' paired clients answered without a session (an identity, a refusal), how many
    // of them received the answer, and how many did not because their path lost it at least twice
    // in a row before the host let their connection go.
    std::uint64_t answeredWithoutSession = 0;
    std::uint64_t answersReceived = 0;
    std::uint64_t answersLostTwice = 0;
    // A line for each of them whose answer never reached it although its path lost that answer at
    // most once: the host ended the connection before sending it again. Names the population and
    // the client.
    std::vector<std::string> answersCutOff;
    // When the host held any connection (manual-clock nanoseconds, from and until; the last may be
    // open, until the end): it asked every newcomer for a Retry then.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> hostBusy;
};

// Which of a scenario's populations come.
enum class PopulationsPresent {
    none,  // the owner's own plan alone: its unattacked times
    all,
    // Only those that send from the networks the owner tries from (sharesTheOwnersNetworks), the
    // host asking newcomers for a Retry whenever it did with all of them there (`hostBusy` of that
    // run), as well as when it holds a connection itself.
    sharingTheOwnersNetworks,
};

// Runs `scenario` on a manual clock against the direct listener's real admission (the slot
// arbiter with its handshake pool and source standing, and the real attempt limiter behind it).
// Everything around them is a model: the QUIC handshake as flights over each side's path with the
// owner's losses and its retransmission timers, the Retry a busy host asks for, and the session
// service's side of admission (its one unanswered connection per source, its accounting, the
// answer to a request). The owner's own plan (its vouch, its second device, its wrong requests)
// comes in every run; `present` says which populations come beside it. `giveUpAfter`
// (milliseconds, by try): how long each try lasts before the owner gives up, 10 s when not given.
// `hostBusy`: the spans the host held connections in the run with every population (its
// `WorldOutcome::hostBusy`), which a run with some of them left out follows.
WorldOutcome runScenario(const Scenario& scenario, PopulationsPresent present,
                         const std::vector<double>& giveUpAfter = {},
                         const std::vector<std::pair<std::uint64_t, std::uint64_t>>& hostBusy = {});

}  // namespace kestrand::search
