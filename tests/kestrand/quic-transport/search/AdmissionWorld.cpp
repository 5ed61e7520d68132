#include "tests/kestrand/quic-transport/search/AdmissionWorld.hpp"

#include <algorithm>
#include <asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <unordered_map>

#include "kestrand/daemon/LockedConnectionAttemptLimiter.hpp"
#include "kestrand/quic-transport/QUICNativeSlotArbiter.hpp"
#include "platform/async/Task.hpp"
#include "tests/fakes/ManualClock.hpp"
#include "tests/kestrand/quic-transport/ScriptedArbiterPeer.hpp"

namespace kestrand::search {

namespace {

using Nanoseconds = std::uint64_t;
using Code = QUICNativeTransportError::Code;
using Progress = QUICNativeListenerCapacity::HolderProgress;

constexpr Nanoseconds millisecond = 1'000'000;
constexpr Nanoseconds second = 1'000 * millisecond;
constexpr Nanoseconds never = std::numeric_limits<Nanoseconds>::max();

Nanoseconds nanoseconds(Milliseconds span) {
    return static_cast<Nanoseconds>(std::max<std::int64_t>(0, span.count())) * millisecond;
}

// What the owner does between tries, and how long it gives each.
constexpr Nanoseconds retryPause = 200 * millisecond;
constexpr Nanoseconds openRetryEvery = 1 * second;
constexpr Nanoseconds tryLimit = 10 * second;
constexpr Nanoseconds sessionLength = 1 * second;
constexpr Nanoseconds betweenTries = 3 * second;
// A client's first retransmission of an Initial, and a server's of its first flight: neither has a
// round-trip sample yet (an initial estimate of 333 ms, times three).
constexpr Nanoseconds initialProbeTimeout = 1 * second;
// How long after its first stream's deadline the session service gives up on a connection.
constexpr Nanoseconds firstStreamTimeout = 6 * second;
constexpr Nanoseconds closeEarlyAfter = 450 * millisecond;

std::string hex(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value & 0xffff));
    return text;
}

std::uint64_t mix(std::uint64_t value) {
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

// The owner's address on try `attempt` (and its /64 or /24 prefix).
struct OwnerAddress {
    std::string address;
    std::string prefix;
};

OwnerAddress ownerAddressFor(const OwnerPlan& owner, int tryIndex) {
    if (owner.ipv6) {
        if (owner.fromNewNetwork) {
            const std::string prefix = "2001:db8:c" + std::to_string(tryIndex) + ":1";
            return {prefix + "::b", prefix};
        }
        return {"2001:db8:b1:2::b", "2001:db8:b1:2"};
    }
    if (owner.fromNewNetwork) {
        const std::string prefix = "198.51." + std::to_string(tryIndex + 1);
        return {prefix + ".20", prefix};
    }
    return {"192.0.2.20", "192.0.2"};
}

std::string attackerAddress(const Population& population, std::size_t populationIndex,
                            const OwnerAddress& owner, std::uint64_t index) {
    switch (population.source) {
        case SourceKind::ownerAddress:
            return owner.address;
        case SourceKind::ownerSlash64:
            return owner.prefix + ":7:" + hex(index >> 32) + ":" + hex(index >> 16) + ":" + hex(index);
        case SourceKind::ownerSlash24: {
            auto host = 1 + index % 253;
            host += host >= 20 ? 1 : 0;  // never the owner's own
            return owner.prefix + "." + std::to_string(host);
        }
        case SourceKind::oneSlash48:
            return "2001:db8:a:" + hex(index) + "::1";
        case SourceKind::freshSlash24s: {
            const auto network = index % population.networks;
            const auto hash = mix(network * 131 + populationIndex);
            // Anywhere in the unicast space but 127/8 and the owner's 192/8 and 198/8.
            auto first = 1 + hash % 222;
            if (first == 127 || first == 192 || first == 198) {
                ++first;
            }
            return std::to_string(first) + "." + std::to_string((hash >> 8) & 255) + "." +
                   std::to_string((hash >> 16) & 255) + ".7";
        }
        case SourceKind::freshSlash32s: {
            const auto network = index % population.networks;
            const auto hash = mix(network * 131 + populationIndex + 7);
            auto first = 0x2002 + hash % 0x1ff0;  // never the owner's 2001::/16
            return hex(first) + ":" + hex(hash >> 16) + ":1::7";
        }
    }
    return "unknown";
}

struct Connection;

using Peer = ScriptedArbiterPeer;

enum class Who { owner, device, attacker };

struct Connection {
    std::uint64_t identifier = 0;
    Who who = Who::attacker;
    Behaviour behaviour = Behaviour::stall;
    std::string address;
    Nanoseconds oneWay = 0;
    Nanoseconds retryDelay = 0;
    Nanoseconds fakedRoundTrip = 0;
    double loss = 0;
    // Names its datagrams' fates: the same attempt of the same try meets the same losses with
    // attackers or without.
    std::uint64_t lossKey = 0;
    // What losses on its Retry round trip cost it.
    Nanoseconds retryLosses = 0;
    std::size_t population = 0;
    std::shared_ptr<Peer> peer;
    std::shared_ptr<QUICNativeSlotArbiter::Ticket> ticket;
    // The host's side.
    bool pooled = false;
    bool finished = false;
    bool slotted = false;
    bool inService = false;
    bool answered = false;
    bool endedAtHost = false;
    bool requestComplete = false;
    Nanoseconds bodyStartedAt = 0;
    // The client's side.
    bool clientDone = false;
    std::function<void(const std::string&)> onFailure;
    std::function<void()> onAdmitted;
};

class World {
public:
    World(const Scenario& scenario, bool withAttackers, std::vector<double> giveUpAfter)
        : scenario_(scenario), withAttackers_(withAttackers), giveUpAfter_(std::move(giveUpAfter)) {
        QUICNativeSlotArbiter::Limiter limiter;
        limiter.allows = [this](const std::string& source) { return limiter_.allowsAttempt(source, now()); };
        arbiter_ = QUICNativeSlotArbiter::make(context_.get_executor(), manual_.clock(), std::move(limiter));
    }

    ~World() {
        arbiter_->close();
        for (auto& wait : waits_) {
            wait.cancel();
        }
        context_.restart();
        context_.poll();
    }

    WorldOutcome run();

private:
    Nanoseconds now() const { return manual_.now(); }
    void at(Nanoseconds time, std::function<void()> action) {
        events_.push(Event{std::max(time, now()), ++sequence_, std::move(action)});
    }
    void after(Nanoseconds span, std::function<void()> action) { at(now() + span, std::move(action)); }
    void runUntil(Nanoseconds end);
    void settle();
    // The flights of a connection, each way.
    enum class Leg { initial, retry, tokenInitial, flight, finished, answer, close };
    // When a flight of `connection`'s sent now arrives the other side, after every loss and
    // retransmission on its way: the first retransmission after `probe`, then doubling.
    Nanoseconds deliveredAfter(const Connection& connection, Leg leg, Nanoseconds probe) const {
        Nanoseconds wait = 0;
        for (std::uint64_t sending = 0; connection.loss > 0; ++sending) {
            const auto draw = mix(connection.lossKey ^ mix(static_cast<std::uint64_t>(leg) * 64 + sending));
            if (static_cast<double>(draw >> 11) * 0x1.0p-53 >= connection.loss) {
                break;
            }
            wait += probe;
            probe *= 2;
        }
        return wait + connection.oneWay;
    }
    bool isBusy() const { return !atHost_.empty(); }

    std::shared_ptr<Connection> makeConnection(Who who, Behaviour behaviour, std::string address);
    // The client side.
    void clientStarts(const std::shared_ptr<Connection>& connection);
    // `retryRoundTrip`: how long after the host's Retry its client came back, when there was one.
    void arrives(const std::shared_ptr<Connection>& connection, std::optional<Nanoseconds> retryRoundTrip);
    void clientHearsFlight(const std::shared_ptr<Connection>& connection);
    void clientSeesFailure(const std::shared_ptr<Connection>& connection, const std::string& why);
    void clientCloses(const std::shared_ptr<Connection>& connection);
    // The host's side.
    void hostHearsFinished(const std::shared_ptr<Connection>& connection, bool withRequest);
    void hostHearsRequest(const std::shared_ptr<Connection>& connection);
    asio::awaitable<void> waitForSlot(std::shared_ptr<Connection> connection);
    void serviceTakes(const std::shared_ptr<Connection>& connection);
    void answer(const std::shared_ptr<Connection>& connection);
    void hostEnds(const std::shared_ptr<Connection>& connection, const std::string& why);

    void startPopulation(std::size_t index, Nanoseconds from);
    void nextAttacker(std::size_t index, const OwnerAddress& owner, Nanoseconds interval,
                      std::uint64_t count);
    // A stall sending its Initial again, and a trickle sending a byte more, until it is done.
    void startOwnerTry(int tryIndex);
    void ownerAttempt(int tryIndex);
    void startDevice(const std::string& address);
    void vouch();
    void sendOwnWrongRequests();

    struct Event {
        Nanoseconds time;
        std::uint64_t sequence;
        std::function<void()> action;
        bool operator>(const Event& other) const {
            return time != other.time ? time > other.time : sequence > other.sequence;
        }
    };
    struct OwnerTry {
        int index = 0;
        Nanoseconds startedAt = 0;
        bool over = false;
        std::vector<std::shared_ptr<Connection>> attempts;
        TryOutcome outcome;
    };

    Nanoseconds giveUpAfter(int tryIndex) const {
        const auto index = static_cast<std::size_t>(tryIndex);
        return index < giveUpAfter_.size()
                   ? std::max(tryLimit, static_cast<Nanoseconds>(giveUpAfter_[index] * 1e6))
                   : tryLimit;
    }

    Scenario scenario_;
    bool withAttackers_;
    std::vector<double> giveUpAfter_;
    asio::io_context context_;
    fakes::ManualClock manual_{1'000 * second};
    LockedConnectionAttemptLimiter limiter_;
    std::shared_ptr<QUICNativeSlotArbiter> arbiter_;
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
    std::uint64_t sequence_ = 0;
    std::uint64_t nextConnection_ = 0;
    std::vector<platform::Task<void>> waits_;
    // The session service's one connection per source whose request is being answered.
    std::unordered_map<std::string, std::uint64_t> admissionSources_;
    // Connections the host holds (pooled, waiting or slotted), by identifier: the host keeps each
    // until it ends it, whether or not its client still sends anything. While any is, newcomers get
    // a Retry.
    std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> atHost_;
    std::vector<OwnerTry> tries_;
    std::uint64_t deviceAttempts_ = 0;
    Nanoseconds firstTryAt_ = 0;
    Nanoseconds endAt_ = 0;
    WorldOutcome outcome_;
};

std::shared_ptr<Connection> World::makeConnection(Who who, Behaviour behaviour, std::string address) {
    auto connection = std::make_shared<Connection>();
    connection->identifier = ++nextConnection_;
    connection->who = who;
    connection->behaviour = behaviour;
    connection->address = std::move(address);
    return connection;
}

void World::clientStarts(const std::shared_ptr<Connection>& connection) {
    // The first Initial, answered at once: with a Retry while the host is busy, else the handshake.
    const auto first = deliveredAfter(*connection, Leg::initial, initialProbeTimeout);
    at(now() + first, [this, connection] {
        if (connection->clientDone) {
            return;
        }
        if (!isBusy()) {
            arrives(connection, std::nullopt);
            return;
        }
        const auto retrySentAt = now();
        const auto retry = deliveredAfter(*connection, Leg::retry, initialProbeTimeout);
        connection->retryLosses += retry - connection->oneWay;
        at(now() + retry + connection->retryDelay, [this, connection, retrySentAt] {
            if (connection->clientDone) {
                return;
            }
            const auto back = deliveredAfter(*connection, Leg::tokenInitial, initialProbeTimeout);
            connection->retryLosses += back - connection->oneWay;
            at(now() + back, [this, connection, retrySentAt] {
                if (!connection->clientDone) {
                    arrives(connection, now() - retrySentAt);
                }
            });
        });
    });
}

void World::arrives(const std::shared_ptr<Connection>& connection,
                    std::optional<Nanoseconds> retryRoundTrip) {
    std::weak_ptr<Connection> weak = connection;
    std::optional<std::chrono::nanoseconds> shown;
    if (retryRoundTrip) {
        shown = std::chrono::nanoseconds(*retryRoundTrip);
    }
    connection->peer = std::make_shared<Peer>(connection->address, shown, [this, weak](Code code) {
        after(0, [this, weak, code] {
            if (auto connection = weak.lock()) {
                hostEnds(connection, code == Code::cancelled ? "replaced" : "ended by the host");
            }
        });
    });
    // Until its handshake is done, the transport's first estimate.
    connection->peer->roundTripTime = std::chrono::milliseconds(333);
    if (connection->who == Who::attacker) {
        ++outcome_.attackerConnections;
    }
    connection->ticket = arbiter_->admit(connection->peer);
    if (std::getenv("SEARCH_TRACE") && connection->who == Who::owner) {
        std::fprintf(stderr, "%s %.3f owner attempt %llu %s: pool %zu slots %zu limiter %d\n",
                     withAttackers_ ? "A" : "a", static_cast<double>(now() - firstTryAt_) / 1e9,
                     static_cast<unsigned long long>(connection->identifier),
                     connection->ticket ? "pooled" : "REFUSED", arbiter_->pooledCount(),
                     arbiter_->slotCount(),
                     static_cast<int>(limiter_.allowsAttempt(connection->address, now())));
    }
    if (!connection->ticket) {
        const auto back = deliveredAfter(*connection, Leg::close, initialProbeTimeout);
        at(now() + back, [this, connection] { clientSeesFailure(connection, "refused"); });
        return;
    }
    if (connection->who == Who::attacker) {
        ++outcome_.attackerConnectionsPooled;
    }
    connection->pooled = true;
    atHost_.emplace(connection->identifier, connection);
    outcome_.mostPooled = std::max(outcome_.mostPooled, arbiter_->pooledCount());
    // A stall that sends its Initial again only repeats what the host has: nothing moves, so the
    // model sends nothing.
    if (connection->behaviour == Behaviour::stall || connection->behaviour == Behaviour::resendingStall) {
        return;
    }
    const auto flight = deliveredAfter(*connection, Leg::flight, initialProbeTimeout);
    at(now() + flight, [this, connection] { clientHearsFlight(connection); });
}

void World::clientHearsFlight(const std::shared_ptr<Connection>& connection) {
    if (connection->clientDone) {
        return;
    }
    const bool requests =
        connection->behaviour == Behaviour::client || connection->behaviour == Behaviour::wrongRequest;
    // Once the host's flight is in, the client has a round-trip sample: three of them before it sends
    // a lost Finished again.
    const auto probe = 6 * connection->oneWay + 25 * millisecond;
    const auto finished = deliveredAfter(*connection, Leg::finished, probe);
    at(now() + finished, [this, connection, requests] { hostHearsFinished(connection, requests); });
    switch (connection->behaviour) {
        case Behaviour::closesEarly:
            after(closeEarlyAfter, [this, connection] { clientCloses(connection); });
            break;
        case Behaviour::trickles:
            break;  // its request's bytes come a few at a time and never whole: nothing moves
        case Behaviour::slowHolder: {
            at(now() + connection->fakedRoundTrip + connection->oneWay,
               [this, connection] { hostHearsRequest(connection); });
            break;
        }
        default:
            break;
    }
}

void World::hostHearsFinished(const std::shared_ptr<Connection>& connection, bool withRequest) {
    if (connection->endedAtHost || connection->finished) {
        return;
    }
    connection->finished = true;
    connection->peer->roundTripTime = std::chrono::nanoseconds(
        connection->behaviour == Behaviour::slowHolder ? connection->fakedRoundTrip : 2 * connection->oneWay);
    if (withRequest) {
        connection->peer->requestIn = true;
        connection->requestComplete = true;
        arbiter_->progressed(connection->ticket);
    }
    connection->bodyStartedAt = now();
    waits_.push_back(platform::Task<void>::start(context_, waitForSlot(connection)));
    // The session service's first-stream deadline, counted from the start of the connection's body.
    after(firstStreamTimeout, [this, connection] {
        if (!connection->answered && !connection->endedAtHost) {
            hostEnds(connection, "first stream timed out");
        }
    });
}

void World::hostHearsRequest(const std::shared_ptr<Connection>& connection) {
    if (connection->endedAtHost || connection->requestComplete) {
        return;
    }
    connection->peer->requestIn = true;
    connection->requestComplete = true;
    arbiter_->progressed(connection->ticket);
    if (connection->inService) {
        answer(connection);
    }
}

asio::awaitable<void> World::waitForSlot(std::shared_ptr<Connection> connection) {
    try {
        co_await arbiter_->waitForSlot(connection->ticket);
    } catch (const std::exception&) {
        after(0, [this, connection] { hostEnds(connection, "no slot"); });
        co_return;
    }
    connection->slotted = true;
    after(0, [this, connection] { serviceTakes(connection); });
}

void World::serviceTakes(const std::shared_ptr<Connection>& connection) {
    if (connection->endedAtHost) {
        return;
    }
    const auto& source = connection->address;
    if (admissionSources_.contains(source) || !limiter_.allowsAttempt(source, now())) {
        limiter_.recordFailure(source, now());
        connection->answered = true;  // counted already
        hostEnds(connection, "refused before admission");
        return;
    }
    admissionSources_[source] = connection->identifier;
    connection->inService = true;
    if (connection->requestComplete) {
        answer(connection);
    }
}

void World::answer(const std::shared_ptr<Connection>& connection) {
    if (connection->answered || connection->endedAtHost) {
        return;
    }
    connection->answered = true;
    const auto& source = connection->address;
    if (const auto found = admissionSources_.find(source);
        found != admissionSources_.end() && found->second == connection->identifier) {
        admissionSources_.erase(found);
    }
    const bool paired = connection->who != Who::attacker;
    if (!paired) {
        for (int index = 0; index < scenario_.owner.tries; ++index) {
            if (source == ownerAddressFor(scenario_.owner, index).address) {
                ++outcome_.requestsTurnedAwayFromTheOwnersAddress;
                break;
            }
        }
        limiter_.recordFailure(source, now());
        connection->peer->state = {Progress::endedWithoutSession, false, now(), false};
        arbiter_->admissionProgressed();
        hostEnds(connection, "turned away");
        return;
    }
    limiter_.reset(source);
    connection->peer->state = {Progress::underWay, true, now(), false};
    arbiter_->admissionProgressed();
    const auto answerBack =
        deliveredAfter(*connection, Leg::answer, 6 * connection->oneWay + 25 * millisecond);
    at(now() + answerBack, [connection] {
        if (!connection->clientDone && connection->onAdmitted) {
            connection->onAdmitted();
        }
    });
}

void World::hostEnds(const std::shared_ptr<Connection>& connection, const std::string& why) {
    if (connection->endedAtHost || !connection->ticket) {
        return;
    }
    connection->endedAtHost = true;
    connection->peer->ending = true;
    if (connection->inService) {
        if (const auto found = admissionSources_.find(connection->address);
            found != admissionSources_.end() && found->second == connection->identifier) {
            admissionSources_.erase(found);
        }
        if (!connection->answered) {
            limiter_.recordFailure(connection->address, now());
        }
    }
    arbiter_->connectionEnded(connection->ticket, false);
    atHost_.erase(connection->identifier);
    if (!connection->clientDone) {
        const auto back = deliveredAfter(*connection, Leg::close, initialProbeTimeout);
        at(now() + back, [this, connection, why] { clientSeesFailure(connection, why); });
    }
}

void World::clientSeesFailure(const std::shared_ptr<Connection>& connection, const std::string& why) {
    if (connection->clientDone) {
        return;
    }
    if (std::getenv("SEARCH_TRACE") && connection->who == Who::owner) {
        std::fprintf(stderr, "%s %.3f owner attempt %llu failed: %s\n", withAttackers_ ? "A" : "a",
                     static_cast<double>(now() - firstTryAt_) / 1e9,
                     static_cast<unsigned long long>(connection->identifier), why.c_str());
    }
    connection->clientDone = true;
    if (connection->onFailure) {
        connection->onFailure(why);
    }
}

void World::clientCloses(const std::shared_ptr<Connection>& connection) {
    if (connection->clientDone) {
        return;
    }
    connection->clientDone = true;
    at(now() + connection->oneWay, [this, connection] { hostEnds(connection, "closed by its client"); });
}

void World::startPopulation(std::size_t index, Nanoseconds from) {
    const auto& population = scenario_.populations[index];
    // Its home network: where the owner was admitted from, and where its tries come from unless they
    // come from new networks.
    auto home = scenario_.owner;
    home.fromNewNetwork = false;
    const auto interval = static_cast<Nanoseconds>(static_cast<double>(second) / population.rate);
    at(from, [this, index, owner = ownerAddressFor(home, 0), interval] {
        nextAttacker(index, owner, interval, 0);
    });
}

void World::nextAttacker(std::size_t index, const OwnerAddress& owner, Nanoseconds interval,
                         std::uint64_t count) {
    if (now() >= endAt_) {
        return;
    }
    const auto& population = scenario_.populations[index];
    auto connection =
        makeConnection(Who::attacker, population.behaviour, attackerAddress(population, index, owner, count));
    connection->oneWay = nanoseconds(population.oneWay);
    connection->retryDelay = nanoseconds(population.retryDelay);
    connection->fakedRoundTrip = nanoseconds(population.fakedRoundTrip);
    connection->population = index;
    clientStarts(connection);
    after(interval,
          [this, index, owner, interval, count] { nextAttacker(index, owner, interval, count + 1); });
}

void World::startOwnerTry(int tryIndex) {
    OwnerTry entry;
    entry.index = tryIndex;
    entry.startedAt = now();
    tries_.push_back(std::move(entry));
    after(giveUpAfter(tryIndex), [this, tryIndex] {
        auto& entry = tries_[static_cast<std::size_t>(tryIndex)];
        if (entry.over) {
            return;
        }
        entry.over = true;
        for (const auto& attempt : entry.attempts) {
            clientCloses(attempt);
        }
        if (tryIndex + 1 < scenario_.owner.tries) {
            after(betweenTries, [this, tryIndex] { startOwnerTry(tryIndex + 1); });
        }
    });
    ownerAttempt(tryIndex);
}

void World::ownerAttempt(int tryIndex) {
    auto& entry = tries_[static_cast<std::size_t>(tryIndex)];
    if (entry.over) {
        return;
    }
    const auto& owner = scenario_.owner;
    const auto address = ownerAddressFor(owner, tryIndex).address;
    if (!limiter_.allowsAttempt(address, now())) {
        entry.outcome.doorShut = true;
    }
    auto connection = makeConnection(Who::owner, Behaviour::client, address);
    connection->oneWay = nanoseconds(owner.oneWay);
    connection->loss = owner.loss;
    connection->lossKey = mix(scenario_.seed * 1'000'003 + static_cast<std::uint64_t>(tryIndex) * 1'009 +
                              static_cast<std::uint64_t>(entry.outcome.attempts));
    ++entry.outcome.attempts;
    entry.attempts.push_back(connection);
    std::weak_ptr<Connection> weak = connection;
    connection->onFailure = [this, tryIndex, weak](const std::string& why) {
        auto& entry = tries_[static_cast<std::size_t>(tryIndex)];
        entry.outcome.failures.push_back(why);
        if (entry.over) {
            return;
        }
        const bool othersPending = std::any_of(entry.attempts.begin(), entry.attempts.end(),
                                               [](const auto& attempt) { return !attempt->clientDone; });
        if (!othersPending) {
            after(retryPause, [this, tryIndex] { ownerAttempt(tryIndex); });
        }
    };
    connection->onAdmitted = [this, tryIndex, weak] {
        auto& entry = tries_[static_cast<std::size_t>(tryIndex)];
        auto connection = weak.lock();
        if (entry.over || !connection) {
            return;
        }
        entry.over = true;
        entry.outcome.admittedAfter =
            static_cast<double>(now() - entry.startedAt) / static_cast<double>(millisecond);
        // Any attempt could have been the one admitted, had its Retry or the Initial that answered it
        // not been lost: legs an owner alone never has, so its time alone cannot include them.
        Nanoseconds retryLosses = 0;
        for (const auto& attempt : entry.attempts) {
            retryLosses = std::max(retryLosses, attempt->retryLosses);
        }
        entry.outcome.retryLosses = static_cast<double>(retryLosses) / static_cast<double>(millisecond);
        for (const auto& attempt : entry.attempts) {
            if (attempt != connection) {
                clientCloses(attempt);
            }
        }
        after(sessionLength, [this, connection] { clientCloses(connection); });
        if (tryIndex + 1 < scenario_.owner.tries) {
            after(sessionLength + betweenTries, [this, tryIndex] { startOwnerTry(tryIndex + 1); });
        }
    };
    clientStarts(connection);
    if (owner.keepsTriesOpen) {
        after(openRetryEvery, [this, tryIndex, weak] {
            auto connection = weak.lock();
            if (connection && !connection->clientDone) {
                ownerAttempt(tryIndex);
            }
        });
    }
}

void World::startDevice(const std::string& address) {
    auto connection = makeConnection(Who::device, Behaviour::client, address);
    connection->oneWay = nanoseconds(scenario_.owner.oneWay);
    connection->loss = scenario_.owner.loss;
    connection->lossKey = mix(scenario_.seed * 7 + ++deviceAttempts_);
    std::weak_ptr<Connection> weak = connection;
    connection->onFailure = [this, address](const std::string&) {
        after(retryPause, [this, address] { startDevice(address); });
    };
    connection->onAdmitted = [this, weak, address] {
        if (auto connection = weak.lock()) {
            after(sessionLength, [this, connection, address] {
                clientCloses(connection);
                after(retryPause, [this, address] { startDevice(address); });
            });
        }
    };
    if (now() < endAt_) {
        clientStarts(connection);
    }
}

void World::vouch() {
    const auto& owner = scenario_.owner;
    std::string address = ownerAddressFor(OwnerPlan{owner.ipv6}, 0).address;
    if (owner.vouched == OwnerPlan::Vouched::home64) {
        address = "2001:db8:b1:2::a";  // its address has changed since
    }
    auto connection = makeConnection(Who::device, Behaviour::client, address);
    std::weak_ptr<Connection> weak = connection;
    connection->onAdmitted = [this, weak] {
        if (auto connection = weak.lock()) {
            after(sessionLength, [this, connection] { clientCloses(connection); });
        }
    };
    clientStarts(connection);
}

void World::sendOwnWrongRequests() {
    const auto address = ownerAddressFor(scenario_.owner, 0).address;
    for (int index = 0; index < scenario_.owner.ownWrongRequests; ++index) {
        auto connection = makeConnection(Who::attacker, Behaviour::wrongRequest, address);
        connection->oneWay = nanoseconds(scenario_.owner.oneWay);
        after(static_cast<Nanoseconds>(index) * 2 * second, [this, connection] { clientStarts(connection); });
    }
}

void World::settle() {
    for (int round = 0; round < 1'000; ++round) {
        context_.restart();
        if (context_.poll() == 0) {
            return;
        }
    }
}

void World::runUntil(Nanoseconds end) {
    settle();
    for (;;) {
        const auto event = events_.empty() ? never : events_.top().time;
        const auto sleep = manual_.nextDeadline().value_or(never);
        const auto next = std::min(event, sleep);
        if (next > end) {
            if (end > now()) {
                manual_.advance(std::chrono::nanoseconds(end - now()));
            }
            settle();
            return;
        }
        if (next > now()) {
            manual_.advance(std::chrono::nanoseconds(next - now()));
        } else if (sleep <= now()) {
            manual_.advance(std::chrono::nanoseconds(0));
        }
        settle();
        while (!events_.empty() && events_.top().time <= now()) {
            auto action = std::move(const_cast<Event&>(events_.top()).action);
            events_.pop();
            action();
            settle();
        }
    }
}

WorldOutcome World::run() {
    const auto start = now();
    // A recent admission first, then the owner's own failed requests, then the tries.
    const auto& owner = scenario_.owner;
    Nanoseconds earliestPopulation = 0;
    for (const auto& population : scenario_.populations) {
        earliestPopulation = std::max<Nanoseconds>(earliestPopulation, nanoseconds(-population.startsAt));
    }
    firstTryAt_ = start + 20 * second + (withAttackers_ ? earliestPopulation : 0);
    // Long enough for every try to end: each gives up after ten seconds.
    endAt_ = firstTryAt_ + 2 * second;
    for (int index = 0; index < owner.tries; ++index) {
        endAt_ += giveUpAfter(index) + sessionLength + betweenTries;
    }
    if (owner.vouched != OwnerPlan::Vouched::no) {
        at(start + 1 * second, [this] { vouch(); });
    }
    at(start + 5 * second, [this] { sendOwnWrongRequests(); });
    if (withAttackers_) {
        for (std::size_t index = 0; index < scenario_.populations.size(); ++index) {
            const auto startsAt = scenario_.populations[index].startsAt;
            const auto from = startsAt.count() < 0 ? firstTryAt_ - nanoseconds(-startsAt)
                                                   : firstTryAt_ + nanoseconds(startsAt);
            startPopulation(index, from);
        }
    }
    if (owner.secondDevice) {
        // Behind the address the owner's first try comes from.
        at(firstTryAt_ - 2 * second, [this] { startDevice(ownerAddressFor(scenario_.owner, 0).address); });
    }
    at(firstTryAt_, [this] { startOwnerTry(0); });
    runUntil(endAt_);
    for (auto& entry : tries_) {
        outcome_.tries.push_back(entry.outcome);
    }
    // A try that never began (the run ended first) counts as kept out.
    while (outcome_.tries.size() < static_cast<std::size_t>(owner.tries)) {
        outcome_.tries.push_back(TryOutcome{});
    }
    return outcome_;
}

}  // namespace

WorldOutcome runScenario(const Scenario& scenario, bool withAttackers,
                         const std::vector<double>& giveUpAfter) {
    World world(scenario, withAttackers, giveUpAfter);
    return world.run();
}

}  // namespace kestrand::search
