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
    // Paired clients, not attackers: their requests verify, and the host answers them without a
    // session. Each closes its connection once it has its answer.
    asksIdentity,   // asks for the host's identity: answered with the identity record
    refusedByHost,  // refused by the host's policy: answered with the refusal
};

// A paired client that the host answers without a session.
bool isAnsweredWithoutSession(Behaviour behaviour);

// Where a population sends from, as seen by the host.
enum class SourceKind {
    ownerAddress,   // the owner's own IPv4 address on other ports: a home router or carrier-grade NAT
    ownerSlash64,   // fresh addresses of the owner's own IPv6 /64: a hotel, campus or hotspot network
    ownerSlash24,   // fresh addresses of the owner's own IPv4 /24
    oneSlash48,     // a fresh /64 of one IPv6 /48 for each connection, in the owner's /32
    freshSlash24s,  // `networks` IPv4 /24s spread over the whole address space, one address each, in turn
    freshSlash32s,  // `networks` IPv6 /32s spread over the global unicast space, one address each, in turn
    // The owner's neighbourhood beyond the networks it shares: `networks` sources in turn, each in a
    // network of its own. IPv4: addresses of the owner's /16 outside its /24 (its provider's other
    // customers); IPv6: /64s of the owner's /48 outside its /64 (the site's other networks).
    ownerSlash16Or48,
    // IPv4: addresses of the owner's /8 outside its /16; IPv6: /48s of the owner's /32 outside its
    // /48 (other sites of its provider).
    ownerSlash8Or32,
    // Every connection from an IPv6 /32 never used before.
    neverReusedSlash32s,
};

// How a population's connections are spread over time, at its mean rate.
enum class Arrivals {
    periodic,  // one every 1/rate seconds
    poisson,   // exponential gaps
    bursts,    // `burstSeconds` worth of connections within a few milliseconds, then silence
};

struct Population {
    SourceKind source = SourceKind::freshSlash24s;
    // For the kinds that spread over several networks: how many.
    std::uint32_t networks = 1;
    Behaviour behaviour = Behaviour::stall;
    // New connections a second, on average.
    double rate = 1;
    Arrivals arrivals = Arrivals::periodic;
    double burstSeconds = 1;
    // One way, between the population and the host.
    Milliseconds oneWay{0};
    // Of every datagram, each way.
    double loss = 0;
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
    // Its address (or its /64, with its address changed since) was admitted shortly before; or, as
    // only a re-check asks, every address it tries from was.
    enum class Vouched { no, address, home64, whereItTries } vouched = Vouched::no;
    // Each try from a network the host has never seen.
    bool fromNewNetwork = false;
    // A second paired device behind the same address, trying all the time.
    bool secondDevice = false;
    // Requests with a credential the host does not know, sent from its address before its first try.
    int ownWrongRequests = 0;
    int tries = 1;
};

// What the host does with a newcomer its handshake pool or its attempt limiter turns away.
enum class TurnAway {
    // It sends CONNECTION_CLOSE: the client sees the refusal one way later and begins a new attempt
    // 200 ms after it.
    close,
    // It sends nothing: a paired client sends its Initial again at its probe timeouts while its Retry
    // token lives, each copy competing again as a newcomer.
    silent,
};

struct Scenario {
    std::uint64_t seed = 0;
    OwnerPlan owner;
    std::vector<Population> populations;
    TurnAway turnAway = TurnAway::close;

    // The scenario as a line of text, enough to see what happened and to rebuild it by hand.
    std::string describe() const;
};

// Whether `population` sends from the address, /64 or /24 the owner tries from: nothing tells their
// first flights from the owner's. None does when the owner tries from new networks.
bool sharesTheOwnersNetworks(const Scenario& scenario, const Population& population);

// Draws a scenario from `seed`: an owner 0 to 800 ms round trip away with up to 4 % loss, and one
// to three attacker populations with any mix of behaviours, sources and arrivals, together at most
// `maximumRate` new connections a second; often a population of paired clients that the host
// answers without a session beside them; and one time in eight the mix that locks an owner out:
// neighbours on its networks at a low rate beside a crowd that fills the pool.
Scenario generateScenario(std::uint64_t seed, double maximumRate = 500);

// Simpler scenarios than `scenario`, each one step simpler: a population fewer, a slower or
// smaller population, a plainer owner. A search shrinks a failing scenario through them.
std::vector<Scenario> simplerScenarios(const Scenario& scenario);

const char* nameOf(Behaviour behaviour);
const char* nameOf(SourceKind source, bool ipv6);
const char* nameOf(Arrivals arrivals);

}  // namespace kestrand::search
