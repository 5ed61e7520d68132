#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrand::search {

using Milliseconds = std::chrono::milliseconds;

// What a connection of the direct listener's client side does once the host has let it in.
enum class Behaviour {
    client,          // a paired client: finishes its handshake, sends its request with its Finished
    stall,           // proves its address with the Retry token and then sends nothing
    resendingStall,  // the same, but sends its token-bearing Initial again every 100 ms
    silent,          // finishes its handshake and sends nothing
    closesEarly,     // finishes its handshake and closes 450 ms later
    trickles,        // finishes its handshake and sends a byte of its request every 500 ms
    wrongRequest,    // finishes its handshake with a whole request the host turns away, and closes
    slowHolder,      // finishes its handshake holding its acknowledgements back, so that its round
                     // trip looks long, and sends its request only after that round trip
};

// Where a population of attackers sends from, as seen by the host.
enum class SourceKind {
    ownerAddress,   // the owner's own IPv4 address on other ports: a home router or carrier-grade NAT
    ownerSlash64,   // fresh addresses of the owner's own IPv6 /64: a hotel, campus or hotspot network
    ownerSlash24,   // fresh addresses of the owner's own IPv4 /24
    oneSlash48,     // a fresh /64 of one IPv6 /48 for each connection, in the owner's /32
    freshSlash24s,  // `networks` IPv4 /24s spread over the whole address space, one address each, in turn
    freshSlash32s,  // `networks` IPv6 /32s spread over the global unicast space, one address each, in turn
};

struct Population {
    SourceKind source = SourceKind::freshSlash24s;
    // For the fresh kinds: how many networks the population holds.
    std::uint32_t networks = 1;
    Behaviour behaviour = Behaviour::stall;
    // New connections a second.
    double rate = 1;
    // One way, between the attackers and the host.
    Milliseconds oneWay{0};
    // How long each waits after the host's Retry before it comes back with the token: a Retry round
    // trip that looks longer than the path's.
    Milliseconds retryDelay{0};
    // For a slow holder, the round trip it fakes.
    Milliseconds fakedRoundTrip{1'000};
    // When it starts, from the owner's first try (negative: before it).
    Milliseconds startsAt{0};
};

struct OwnerPlan {
    bool ipv6 = false;
    Milliseconds oneWay{0};
    // Of every datagram, each way.
    double loss = 0;
    // A new attempt every second while earlier ones stay open, beside the attempt 200 ms after each
    // failure it sees.
    bool keepsTriesOpen = false;
    // Its address (or its /64, with its address changed since) was admitted shortly before.
    enum class Vouched { no, address, home64 } vouched = Vouched::no;
    // Each try from a network the host has never seen.
    bool fromNewNetwork = false;
    // A second paired device behind the same address, trying all the time.
    bool secondDevice = false;
    // Requests with a credential the host does not know, sent from its address before its first try.
    int ownWrongRequests = 0;
    int tries = 1;
};

struct Scenario {
    std::uint64_t seed = 0;
    OwnerPlan owner;
    std::vector<Population> populations;

    // The scenario as a line of text, enough to see what happened and to rebuild it by hand.
    std::string describe() const;
};

// Draws a scenario from `seed`: an owner 0 to 800 ms round trip away with up to 4 % loss, and one
// to three attacker populations with any mix of behaviours and sources, together at most
// `maximumRate` new connections a second.
Scenario generateScenario(std::uint64_t seed, double maximumRate = 500);

// Simpler scenarios than `scenario`, each one step simpler: a population fewer, a slower or
// smaller population, a plainer owner. A search shrinks a failing scenario through them.
std::vector<Scenario> simplerScenarios(const Scenario& scenario);

const char* nameOf(Behaviour behaviour);
const char* nameOf(SourceKind source);

}  // namespace kestrand::search
