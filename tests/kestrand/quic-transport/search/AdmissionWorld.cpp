#include "tests/kestrand/quic-transport/search/AdmissionWorld.hpp"

#include <algorithm>
#include <asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <queue>
#include <sstream>
#include <unordered_map>

#include "kestrand/daemon/LockedConnectionAttemptLimiter.hpp"
#include "kestrand/quic-transport/QUICNativeSlotArbiter.hpp"
#include "platform/async/Task.hpp"
#include "tests/fakes/ManualClock.hpp"
#include "tests/kestrand/quic-transport/ScriptedArbiterPeer.hpp"
#include "tests/kestrand/quic-transport/search/PopulationArrivals.hpp"
#include "tests/kestrand/quic-transport/search/SourceAddresses.hpp"
#include "tests/kestrand/quic-transport/search/SplitMix.hpp"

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

double inMilliseconds(Nanoseconds span) {
    return static_cast<double>(span) / static_cast<double>(millisecond);
}

// What the owner does between tries, and how long it gives each. Its pauses vary by a few tens of
// milliseconds, as a real client's timers and scheduling do: one that kept to the nanosecond would
// stay in step with an attacker's periodic bursts for good, which no real client does.
constexpr Nanoseconds retryPause = 200 * millisecond;
constexpr Nanoseconds openRetryEvery = 1 * second;
Nanoseconds varied(Nanoseconds pause, std::uint64_t key) {
    return pause - pause / 8 + splitMix(key) % (pause / 4);
}
constexpr Nanoseconds tryLimit = 10 * second;
constexpr Nanoseconds sessionLength = 1 * second;
constexpr Nanoseconds betweenTries = 3 * second;
// A client's first retransmission of an Initial, and a server's of its first flight: neither has a
// round-trip sample yet (an initial estimate of 333 ms, times three).
constexpr Nanoseconds initialProbeTimeout = 1 * second;
// How long the host takes a Retry token back.
constexpr Nanoseconds tokenLifetime = 10 * second;
// How long a client whose Initial nobody answers keeps sending it before it gives up the attempt.
constexpr Nanoseconds unansweredAttemptLimit = 10 * second;
// How long a run goes on after the owner's last try is over: what was under way by then (an answer
// on its way) has settled.
constexpr Nanoseconds afterTheLastTry = 2 * second;
// How long after its first stream's deadline the session service gives up on a connection.
constexpr Nanoseconds firstStreamTimeout = 6 * second;
constexpr Nanoseconds closeEarlyAfter = 450 * millisecond;

using Peer = ScriptedArbiterPeer;

// The owner and its second device (and the admission that vouches for it), the populations' paired
// clients, and attackers (and the owner's own wrong requests, which the host cannot tell from
// theirs).
enum class Who { owner, device, pairedClient, attacker };

// The flights of a connection, each way.
enum class Leg { initial, retry, tokenInitial, flight, finished, answer, close };

// A copy of a client's Initial that reached the host: when it was sent, which copy it was and the
// probe timeout after it, and the Retry whose token it bears, if any.
struct SentInitial {
    Leg leg = Leg::initial;
    Nanoseconds sentAt = 0;
    std::uint64_t copy = 0;
    Nanoseconds probe = 0;
    Nanoseconds retrySentAt = 0;
};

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
    // Its path lost a flight of its handshake (the host's, or its client's Finished).
    bool handshakeFlightLost = false;
    // When its client began it, and when it saw it fail.
    Nanoseconds startedAt = 0;
    std::optional<Nanoseconds> failedAt;
    // Its population, and its number in it.
    std::size_t population = 0;
    std::uint64_t ordinal = 0;
    std::shared_ptr<Peer> peer;
    std::shared_ptr<QUICNativeSlotArbiter::Ticket> ticket;
    // The host's side.
    bool counted = false;
    bool pooled = false;
    bool finished = false;
    bool slotted = false;
    bool inService = false;
    bool answered = false;
    bool endedAtHost = false;
    bool requestComplete = false;
    Nanoseconds endedAt = 0;
    int turnedAway = 0;
    // The Retry round trip its first token-bearing Initial showed: every copy sent again shows it.
    std::optional<Nanoseconds> shownRetryRoundTrip;
    // An answer without a session: when it was given, which copy of it first survives the path and
    // when the host sends that copy (if it still holds the connection then).
    bool answeredWithoutSession = false;
    Nanoseconds answeredAt = 0;
    std::uint64_t answerCopy = 0;
    Nanoseconds answerLeavesAt = 0;
    // The client's side. When nobody answers its Initial, when it gives the attempt up.
    bool clientDone = false;
    Nanoseconds givesUpAt = never;
    std::function<void(const std::string&)> onFailure;
    std::function<void()> onAdmitted;
};

class World {
public:
    World(const Scenario& scenario, PopulationsPresent present, std::vector<double> giveUpAfter,
          std::vector<std::pair<Nanoseconds, Nanoseconds>> busyWithAll)
        : scenario_(scenario),
          present_(present),
          giveUpAfter_(std::move(giveUpAfter)),
          busyWithAll_(std::move(busyWithAll)) {
        // With every population there, the run is the attack itself, to the order of what happens
        // within one instant, which the spans do not keep.
        if (std::all_of(scenario_.populations.begin(), scenario_.populations.end(),
                        [this](const Population& each) { return comes(each); })) {
            busyWithAll_.clear();
        }
        QUICNativeSlotArbiter::Limiter limiter;
        limiter.allows = [this](const std::string& source) { return limiter_.allowsAttempt(source, now()); };
        arbiter_ = QUICNativeSlotArbiter::make(context_.get_executor(), manual_.clock(), std::move(limiter));
        for (std::size_t index = 0; index < scenario_.populations.size(); ++index) {
            arrivals_.emplace_back(scenario_.populations[index],
                                   splitMix(scenario_.seed * 0x2545f4914f6cdd1dULL + index));
        }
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
    // The first copy of a flight, from copy `copy` on, that its path does not lose: how long after
    // copy `copy` it is sent (a lost copy is sent again after `probe`, then doubling), which copy it
    // is, and the probe timeout after it.
    struct Delivery {
        Nanoseconds sentAfter = 0;
        std::uint64_t copy = 0;
        Nanoseconds probe = 0;
    };

    Nanoseconds now() const { return manual_.now(); }
    void at(Nanoseconds time, std::function<void()> action) {
        events_.push(Event{std::max(time, now()), ++sequence_, std::move(action)});
    }
    void after(Nanoseconds span, std::function<void()> action) { at(now() + span, std::move(action)); }
    // Runs the events until `endAt_`, which the owner's last try brings forward once it is over.
    void runUntilTheEnd();
    void lastTryOver();
    void settle();
    static bool lost(const Connection& connection, Leg leg, std::uint64_t copy) {
        if (connection.loss <= 0) {
            return false;
        }
        const auto draw =
            splitMix(connection.lossKey ^ splitMix(static_cast<std::uint64_t>(leg) * 64 + copy));
        return static_cast<double>(draw >> 11) * 0x1.0p-53 < connection.loss;
    }
    static Delivery delivered(const Connection& connection, Leg leg, std::uint64_t copy, Nanoseconds probe) {
        Delivery delivery{0, copy, probe};
        while (lost(connection, leg, delivery.copy)) {
            delivery.sentAfter += delivery.probe;
            delivery.probe *= 2;
            ++delivery.copy;
        }
        return delivery;
    }
    // When a flight of `connection`'s sent now arrives the other side, after every loss and
    // retransmission on its way.
    static Nanoseconds deliveredAfter(const Connection& connection, Leg leg, Nanoseconds probe) {
        return delivered(connection, leg, 0, probe).sentAfter + connection.oneWay;
    }
    // Holding any connection, the host asks newcomers for a Retry. With only the populations sharing
    // the owner's networks, it asks whenever it did with every population there as well: the
    // re-check differs from the attack by what the others take, not by the round trip every newcomer
    // pays a busy host, nor by a Retry the idle host of the attack never asked for.
    bool isBusy() const { return !atHost_.empty() || wasBusyWithAll(now()); }
    bool wasBusyWithAll(Nanoseconds time) const {
        const auto after = std::upper_bound(busyWithAll_.begin(), busyWithAll_.end(), time,
                                            [](Nanoseconds at, const auto& span) { return at < span.first; });
        return after != busyWithAll_.begin() && time < std::prev(after)->second;
    }
    void hostTakes(const std::shared_ptr<Connection>& connection) {
        if (atHost_.empty()) {
            outcome_.hostBusy.emplace_back(now(), never);
        }
        atHost_.emplace(connection->identifier, connection);
    }
    void hostLetsGo(const Connection& connection) {
        if (atHost_.erase(connection.identifier) > 0 && atHost_.empty()) {
            outcome_.hostBusy.back().second = now();
        }
    }
    bool resendsWhenIgnored(const Connection& connection) const {
        return scenario_.turnAway == TurnAway::silent && connection.who != Who::attacker;
    }
    bool ownersAddress(const std::string& address) const;
    void recordFailure(const std::string& source);

    std::shared_ptr<Connection> makeConnection(Who who, Behaviour behaviour, std::string address);
    // The client side: its Initial (copy `copy` on), the Retry a busy host answers it with, and its
    // Initial with the token (copy `copy` on).
    void clientStarts(const std::shared_ptr<Connection>& connection);
    void sendInitial(const std::shared_ptr<Connection>& connection, std::uint64_t copy, Nanoseconds probe);
    void hostSendsRetry(const std::shared_ptr<Connection>& connection);
    void sendTokenInitial(const std::shared_ptr<Connection>& connection, Nanoseconds retrySentAt,
                          std::uint64_t copy, Nanoseconds probe);
    void givesUpAt(const std::shared_ptr<Connection>& connection, Nanoseconds time, const char* why);
    // `retryRoundTrip`: how long after the host's Retry its client came back, when there was one.
    void arrives(const std::shared_ptr<Connection>& connection, std::optional<Nanoseconds> retryRoundTrip,
                 const SentInitial& sent);
    void turnedAway(const std::shared_ptr<Connection>& connection, const SentInitial& sent);
    void clientHearsFlight(const std::shared_ptr<Connection>& connection);
    void clientSeesFailure(const std::shared_ptr<Connection>& connection, const std::string& why);
    void clientCloses(const std::shared_ptr<Connection>& connection);
    // The host's side.
    void hostHearsFinished(const std::shared_ptr<Connection>& connection, bool withRequest);
    void hostHearsRequest(const std::shared_ptr<Connection>& connection);
    asio::awaitable<void> waitForSlot(std::shared_ptr<Connection> connection);
    void serviceTakes(const std::shared_ptr<Connection>& connection);
    void answer(const std::shared_ptr<Connection>& connection);
    void answerWithoutSession(const std::shared_ptr<Connection>& connection);
    void hostEnds(const std::shared_ptr<Connection>& connection, const std::string& why);
    void answerCutOff(const Connection& connection);

    bool comes(const Population& population) const;
    void startPopulation(std::size_t index, Nanoseconds from);
    void nextOfPopulation(std::size_t index, const OwnerAddress& home, std::uint64_t count);
    void startOwnerTry(int tryIndex);
    void ownerAttempt(int tryIndex);
    void startDevice(const std::string& address);
    // A paired client admitted from `address`, shortly before the tries.
    void vouch(std::string address);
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
    PopulationsPresent present_;
    std::vector<double> giveUpAfter_;
    // When the host of the run with every population held connections (a re-check's only).
    std::vector<std::pair<Nanoseconds, Nanoseconds>> busyWithAll_;
    asio::io_context context_;
    fakes::ManualClock manual_{1'000 * second};
    LockedConnectionAttemptLimiter limiter_;
    std::shared_ptr<QUICNativeSlotArbiter> arbiter_;
    std::vector<PopulationArrivals> arrivals_;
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

bool World::ownersAddress(const std::string& address) const {
    for (int index = 0; index < scenario_.owner.tries; ++index) {
        if (address == ownerAddressFor(scenario_.owner, index).address) {
            return true;
        }
    }
    return false;
}

void World::recordFailure(const std::string& source) {
    if (ownersAddress(source)) {
        ++outcome_.failuresAtTheOwnersAddress;
    }
    limiter_.recordFailure(source, now());
}

std::shared_ptr<Connection> World::makeConnection(Who who, Behaviour behaviour, std::string address) {
    auto connection = std::make_shared<Connection>();
    connection->identifier = ++nextConnection_;
    connection->who = who;
    connection->behaviour = behaviour;
    connection->address = std::move(address);
    return connection;
}

void World::clientStarts(const std::shared_ptr<Connection>& connection) {
    connection->startedAt = now();
    if (resendsWhenIgnored(*connection)) {
        givesUpAt(connection, now() + unansweredAttemptLimit, "unanswered");
    }
    sendInitial(connection, 0, initialProbeTimeout);
}

void World::sendInitial(const std::shared_ptr<Connection>& connection, std::uint64_t copy,
                        Nanoseconds probe) {
    // Answered at once: with a Retry while the host is busy, else the handshake.
    const auto delivery = delivered(*connection, Leg::initial, copy, probe);
    const SentInitial sent{Leg::initial, now() + delivery.sentAfter, delivery.copy, delivery.probe, 0};
    at(sent.sentAt + connection->oneWay, [this, connection, sent] {
        if (connection->clientDone) {
            return;
        }
        if (isBusy()) {
            hostSendsRetry(connection);
        } else {
            arrives(connection, std::nullopt, sent);
        }
    });
}

void World::hostSendsRetry(const std::shared_ptr<Connection>& connection) {
    const auto retrySentAt = now();
    const auto retry = deliveredAfter(*connection, Leg::retry, initialProbeTimeout);
    connection->retryLosses += retry - connection->oneWay;
    if (resendsWhenIgnored(*connection)) {
        givesUpAt(connection, retrySentAt + tokenLifetime, "token expired");
    }
    at(now() + retry + connection->retryDelay, [this, connection, retrySentAt] {
        if (!connection->clientDone) {
            sendTokenInitial(connection, retrySentAt, 0, initialProbeTimeout);
        }
    });
}

void World::sendTokenInitial(const std::shared_ptr<Connection>& connection, Nanoseconds retrySentAt,
                             std::uint64_t copy, Nanoseconds probe) {
    const auto delivery = delivered(*connection, Leg::tokenInitial, copy, probe);
    connection->retryLosses += delivery.sentAfter;
    const SentInitial sent{Leg::tokenInitial, now() + delivery.sentAfter, delivery.copy, delivery.probe,
                           retrySentAt};
    at(sent.sentAt + connection->oneWay, [this, connection, sent] {
        if (connection->clientDone) {
            return;
        }
        if (now() >= sent.retrySentAt + tokenLifetime) {
            turnedAway(connection, sent);  // its token expired on the way
            return;
        }
        if (!connection->shownRetryRoundTrip) {
            connection->shownRetryRoundTrip = now() - sent.retrySentAt;
        }
        arrives(connection, connection->shownRetryRoundTrip, sent);
    });
}

void World::givesUpAt(const std::shared_ptr<Connection>& connection, Nanoseconds time, const char* why) {
    connection->givesUpAt = time;
    at(time, [this, connection, why] {
        if (!connection->clientDone && !connection->pooled && now() >= connection->givesUpAt) {
            clientSeesFailure(connection, why);
        }
    });
}

void World::arrives(const std::shared_ptr<Connection>& connection, std::optional<Nanoseconds> retryRoundTrip,
                    const SentInitial& sent) {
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
    const bool ofPopulation = connection->who == Who::attacker || connection->who == Who::pairedClient;
    if (ofPopulation && !connection->counted) {
        connection->counted = true;
        ++outcome_.populationConnections;
    }
    connection->ticket = arbiter_->admit(connection->peer);
    if (std::getenv("SEARCH_TRACE") && connection->who == Who::owner) {
        std::fprintf(stderr, "%d %.3f owner attempt %llu %s: pool %zu slots %zu limiter %d\n",
                     static_cast<int>(present_), static_cast<double>(now() - firstTryAt_) / 1e9,
                     static_cast<unsigned long long>(connection->identifier),
                     connection->ticket ? "pooled" : "REFUSED", arbiter_->pooledCount(),
                     arbiter_->slotCount(),
                     static_cast<int>(limiter_.allowsAttempt(connection->address, now())));
    }
    if (!connection->ticket) {
        turnedAway(connection, sent);
        return;
    }
    if (ofPopulation) {
        ++outcome_.populationConnectionsPooled;
    }
    connection->pooled = true;
    hostTakes(connection);
    outcome_.mostPooled = std::max(outcome_.mostPooled, arbiter_->pooledCount());
    // A stall that sends its Initial again only repeats what the host has: nothing moves, so the
    // model sends nothing.
    if (connection->behaviour == Behaviour::stall || connection->behaviour == Behaviour::resendingStall) {
        return;
    }
    const auto flight = deliveredAfter(*connection, Leg::flight, initialProbeTimeout);
    connection->handshakeFlightLost = connection->handshakeFlightLost || flight > connection->oneWay;
    at(now() + flight, [this, connection] { clientHearsFlight(connection); });
}

void World::turnedAway(const std::shared_ptr<Connection>& connection, const SentInitial& sent) {
    ++connection->turnedAway;
    if (!resendsWhenIgnored(*connection)) {
        const auto back = deliveredAfter(*connection, Leg::close, initialProbeTimeout);
        at(now() + back, [this, connection] { clientSeesFailure(connection, "refused"); });
        return;
    }
    // Nothing comes back: the client sends the same Initial again at its next probe timeout, unless
    // it gives the attempt up first.
    const auto next = sent.sentAt + sent.probe;
    if (next >= connection->givesUpAt) {
        return;
    }
    at(next, [this, connection, sent] {
        if (connection->clientDone || connection->pooled) {
            return;
        }
        if (sent.leg == Leg::tokenInitial) {
            sendTokenInitial(connection, sent.retrySentAt, sent.copy + 1, 2 * sent.probe);
        } else {
            sendInitial(connection, sent.copy + 1, 2 * sent.probe);
        }
    });
}

void World::clientHearsFlight(const std::shared_ptr<Connection>& connection) {
    if (connection->clientDone) {
        return;
    }
    const bool requests = connection->behaviour == Behaviour::client ||
                          connection->behaviour == Behaviour::wrongRequest ||
                          isAnsweredWithoutSession(connection->behaviour);
    // Once the host's flight is in, the client has a round-trip sample: three of them before it sends
    // a lost Finished again.
    const auto probe = 6 * connection->oneWay + 25 * millisecond;
    const auto finished = deliveredAfter(*connection, Leg::finished, probe);
    connection->handshakeFlightLost = connection->handshakeFlightLost || finished > connection->oneWay;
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
        recordFailure(source);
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
    if (connection->who == Who::attacker) {
        recordFailure(source);
        connection->peer->state = {Progress::endedWithoutSession, false, now(), false};
        arbiter_->admissionProgressed();
        hostEnds(connection, "turned away");
        return;
    }
    if (isAnsweredWithoutSession(connection->behaviour)) {
        answerWithoutSession(connection);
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

void World::answerWithoutSession(const std::shared_ptr<Connection>& connection) {
    // An identity counts as a failure at the attempt limiter, as a request turned away does; a
    // refusal of the host's own resets the source, as a grant does.
    const bool refused = connection->behaviour == Behaviour::refusedByHost;
    if (refused) {
        limiter_.reset(connection->address);
    } else {
        recordFailure(connection->address);
    }
    connection->peer->state = {Progress::endedWithoutSession, false, now(), refused};
    connection->answeredWithoutSession = true;
    connection->answeredAt = now();
    ++outcome_.answeredWithoutSession;
    // The host sends a lost answer again after its probe timeout (then doubling), while it still
    // holds the connection: early in a connection, with few round-trip samples, three round trips
    // and its peer's acknowledgement delay.
    const auto delivery = delivered(*connection, Leg::answer, 0, 6 * connection->oneWay + 25 * millisecond);
    connection->answerCopy = delivery.copy;
    connection->answerLeavesAt = now() + delivery.sentAfter;
    at(connection->answerLeavesAt + connection->oneWay, [this, connection] {
        if (connection->endedAtHost && connection->endedAt < connection->answerLeavesAt) {
            return;  // never sent
        }
        ++outcome_.answersReceived;
        clientCloses(connection);
    });
    arbiter_->admissionProgressed();
}

void World::hostEnds(const std::shared_ptr<Connection>& connection, const std::string& why) {
    if (connection->endedAtHost || !connection->ticket) {
        return;
    }
    connection->endedAtHost = true;
    connection->endedAt = now();
    connection->peer->ending = true;
    if (connection->inService) {
        if (const auto found = admissionSources_.find(connection->address);
            found != admissionSources_.end() && found->second == connection->identifier) {
            admissionSources_.erase(found);
        }
        if (!connection->answered) {
            recordFailure(connection->address);
        }
    }
    if (connection->answeredWithoutSession && connection->answerLeavesAt > now()) {
        answerCutOff(*connection);
    }
    arbiter_->connectionEnded(connection->ticket, false);
    hostLetsGo(*connection);
    if (!connection->clientDone) {
        const auto back = deliveredAfter(*connection, Leg::close, initialProbeTimeout);
        at(now() + back, [this, connection, why] { clientSeesFailure(connection, why); });
    }
}

void World::answerCutOff(const Connection& connection) {
    // A path that lost the answer twice in a row could have lost it for good whatever the host did.
    if (connection.answerCopy >= 2) {
        ++outcome_.answersLostTwice;
        return;
    }
    const auto& population = scenario_.populations[connection.population];
    const auto answeredAt =
        (static_cast<long long>(connection.answeredAt) - static_cast<long long>(firstTryAt_)) / 1'000'000;
    std::ostringstream line;
    line << "population " << connection.population << " (" << nameOf(population.behaviour) << " from "
         << nameOf(population.source, scenario_.owner.ipv6) << ") client " << connection.ordinal << " at "
         << connection.address << ", one way " << inMilliseconds(connection.oneWay) << " ms: answered at "
         << answeredAt << " ms (the owner's first try at 0); its path lost the answer once, and the host "
         << "ended the connection " << inMilliseconds(connection.endedAt - connection.answeredAt)
         << " ms after answering, before sending it again "
         << inMilliseconds(connection.answerLeavesAt - connection.answeredAt) << " ms after";
    outcome_.answersCutOff.push_back(line.str());
}

void World::clientSeesFailure(const std::shared_ptr<Connection>& connection, const std::string& why) {
    if (connection->clientDone) {
        return;
    }
    if (std::getenv("SEARCH_TRACE") && connection->who == Who::owner) {
        std::fprintf(stderr, "%d %.3f owner attempt %llu failed: %s\n", static_cast<int>(present_),
                     static_cast<double>(now() - firstTryAt_) / 1e9,
                     static_cast<unsigned long long>(connection->identifier), why.c_str());
    }
    connection->clientDone = true;
    connection->failedAt = now();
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

bool World::comes(const Population& population) const {
    switch (present_) {
        case PopulationsPresent::none:
            return false;
        case PopulationsPresent::all:
            return true;
        case PopulationsPresent::sharingTheOwnersNetworks:
            return sharesTheOwnersNetworks(scenario_, population);
    }
    return false;
}

void World::startPopulation(std::size_t index, Nanoseconds from) {
    // Its home network: where the owner was admitted from, and where its tries come from unless they
    // come from new networks.
    auto home = scenario_.owner;
    home.fromNewNetwork = false;
    at(from, [this, index, home = ownerAddressFor(home, 0)] { nextOfPopulation(index, home, 0); });
}

void World::nextOfPopulation(std::size_t index, const OwnerAddress& home, std::uint64_t count) {
    if (now() >= endAt_) {
        return;
    }
    const auto& population = scenario_.populations[index];
    const auto who = isAnsweredWithoutSession(population.behaviour) ? Who::pairedClient : Who::attacker;
    auto connection =
        makeConnection(who, population.behaviour, populationAddress(population, index, home, count));
    connection->oneWay = nanoseconds(population.oneWay);
    connection->retryDelay = nanoseconds(population.retryDelay);
    connection->fakedRoundTrip = nanoseconds(population.fakedRoundTrip);
    connection->loss = population.loss;
    connection->lossKey =
        splitMix(splitMix(scenario_.seed ^ 0x5eed) + (static_cast<std::uint64_t>(index) << 40) + count);
    connection->population = index;
    connection->ordinal = count;
    clientStarts(connection);
    after(arrivals_[index].nextGap(),
          [this, index, home, count] { nextOfPopulation(index, home, count + 1); });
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
        } else {
            lastTryOver();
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
    connection->lossKey = splitMix(scenario_.seed * 1'000'003 + static_cast<std::uint64_t>(tryIndex) * 1'009 +
                                   static_cast<std::uint64_t>(entry.outcome.attempts));
    ++entry.outcome.attempts;
    entry.attempts.push_back(connection);
    std::weak_ptr<Connection> weak = connection;
    connection->onFailure = [this, tryIndex, weak, lossKey = connection->lossKey](const std::string& why) {
        auto& entry = tries_[static_cast<std::size_t>(tryIndex)];
        entry.outcome.failures.push_back(why);
        if (entry.over) {
            return;
        }
        const bool othersPending = std::any_of(entry.attempts.begin(), entry.attempts.end(),
                                               [](const auto& attempt) { return !attempt->clientDone; });
        if (!othersPending) {
            after(varied(retryPause, lossKey), [this, tryIndex] { ownerAttempt(tryIndex); });
        }
    };
    connection->onAdmitted = [this, tryIndex, weak] {
        auto& entry = tries_[static_cast<std::size_t>(tryIndex)];
        auto connection = weak.lock();
        if (entry.over || !connection) {
            return;
        }
        entry.over = true;
        entry.outcome.admittedAfter = inMilliseconds(now() - entry.startedAt);
        // Any attempt could have been the one admitted, had its Retry or the Initial that answered it
        // not been lost: legs an owner alone never has, so its time alone cannot include them.
        Nanoseconds retryLosses = 0;
        for (const auto& attempt : entry.attempts) {
            retryLosses = std::max(retryLosses, attempt->retryLosses);
        }
        entry.outcome.retryLosses = inMilliseconds(retryLosses);
        Nanoseconds handshakeLosses = 0;
        for (std::size_t index = 0; index + 1 < entry.attempts.size(); ++index) {
            const auto& attempt = entry.attempts[index];
            if (attempt != connection && attempt->handshakeFlightLost && attempt->endedAtHost &&
                attempt->failedAt) {
                handshakeLosses += entry.attempts[index + 1]->startedAt - attempt->startedAt;
            }
        }
        entry.outcome.handshakeLosses = inMilliseconds(handshakeLosses);
        for (const auto& attempt : entry.attempts) {
            if (attempt != connection) {
                clientCloses(attempt);
            }
        }
        after(sessionLength, [this, connection] { clientCloses(connection); });
        if (tryIndex + 1 < scenario_.owner.tries) {
            after(sessionLength + betweenTries, [this, tryIndex] { startOwnerTry(tryIndex + 1); });
        } else {
            lastTryOver();
        }
    };
    clientStarts(connection);
    if (owner.keepsTriesOpen) {
        after(varied(openRetryEvery, connection->lossKey + 1), [this, tryIndex, weak] {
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
    connection->lossKey = splitMix(scenario_.seed * 7 + ++deviceAttempts_);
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

void World::vouch(std::string address) {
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

void World::lastTryOver() {
    endAt_ = std::min(endAt_, now() + afterTheLastTry);
}

void World::runUntilTheEnd() {
    settle();
    for (;;) {
        const auto event = events_.empty() ? never : events_.top().time;
        const auto sleep = manual_.nextDeadline().value_or(never);
        const auto next = std::min(event, sleep);
        if (next > endAt_) {
            if (endAt_ > now()) {
                manual_.advance(std::chrono::nanoseconds(endAt_ - now()));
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
    // The owner's tries come as late after its plan's own steps whichever populations come, so that
    // a run with some of them meets the limiter's window as the run with all of them does.
    Nanoseconds earliestPopulation = 0;
    if (present_ != PopulationsPresent::none) {
        for (const auto& population : scenario_.populations) {
            earliestPopulation = std::max<Nanoseconds>(earliestPopulation, nanoseconds(-population.startsAt));
        }
    }
    firstTryAt_ = start + 20 * second + earliestPopulation;
    // Long enough for every try to end (each gives up after ten seconds); once the last is over, the
    // run ends sooner.
    endAt_ = firstTryAt_ + 2 * second;
    for (int index = 0; index < owner.tries; ++index) {
        endAt_ += giveUpAfter(index) + sessionLength + betweenTries;
    }
    if (owner.vouched == OwnerPlan::Vouched::whereItTries) {
        for (int index = 0; index < owner.tries; ++index) {
            at(start + 1 * second + static_cast<Nanoseconds>(index) * second,
               [this, index] { vouch(ownerAddressFor(scenario_.owner, index).address); });
        }
    } else if (owner.vouched != OwnerPlan::Vouched::no) {
        // At home; from its /64, its address has changed since.
        const auto home = ownerAddressFor(OwnerPlan{owner.ipv6}, 0).address;
        at(start + 1 * second, [this, home] {
            vouch(scenario_.owner.vouched == OwnerPlan::Vouched::home64 ? "2001:db8:b1:2::a" : home);
        });
    }
    at(start + 5 * second, [this] { sendOwnWrongRequests(); });
    for (std::size_t index = 0; index < scenario_.populations.size(); ++index) {
        const auto& population = scenario_.populations[index];
        if (!comes(population)) {
            continue;
        }
        const auto startsAt = population.startsAt;
        const auto from =
            startsAt.count() < 0 ? firstTryAt_ - nanoseconds(-startsAt) : firstTryAt_ + nanoseconds(startsAt);
        startPopulation(index, from);
    }
    if (owner.secondDevice) {
        // Behind the address the owner's first try comes from.
        at(firstTryAt_ - 2 * second, [this] { startDevice(ownerAddressFor(scenario_.owner, 0).address); });
    }
    at(firstTryAt_, [this] { startOwnerTry(0); });
    runUntilTheEnd();
    for (auto& entry : tries_) {
        for (const auto& attempt : entry.attempts) {
            entry.outcome.turnedAway += attempt->turnedAway;
        }
        outcome_.tries.push_back(entry.outcome);
    }
    // A try that never began (the run ended first) counts as kept out.
    while (outcome_.tries.size() < static_cast<std::size_t>(owner.tries)) {
        outcome_.tries.push_back(TryOutcome{});
    }
    return outcome_;
}

}  // namespace

WorldOutcome runScenario(const Scenario& scenario, PopulationsPresent present,
                         const std::vector<double>& giveUpAfter,
                         const std::vector<std::pair<std::uint64_t, std::uint64_t>>& hostBusy) {
    World world(scenario, present, giveUpAfter,
                present == PopulationsPresent::sharingTheOwnersNetworks
                    ? hostBusy
                    : std::vector<std::pair<std::uint64_t, std::uint64_t>>{});
    return world.run();
}

}  // namespace kestrand::search
