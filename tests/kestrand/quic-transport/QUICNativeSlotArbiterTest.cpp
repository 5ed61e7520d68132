// The direct listener's admission decisions against floods, on the manual clock: clients and
// attackers are stand-ins that finish their handshakes, send their requests and end when told, so
// that rates of hundreds a second and paths of hundreds of milliseconds run in an instant. The real
// attempt limiter stands behind the listener, as in the host.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrand/daemon/LockedConnectionAttemptLimiter.hpp"
#include "kestrand/quic-transport/QUICNativeSlotArbiter.hpp"
#include "platform/async/Task.hpp"
#include "tests/fakes/ManualClock.hpp"

namespace kestrand {
namespace {

using namespace std::chrono_literals;
using Code = QUICNativeTransportError::Code;
using Stage = QUICNativeListenerCapacity::Admission;
constexpr auto tick = 10ms;

std::uint64_t nanoseconds(std::chrono::nanoseconds span) {
    return static_cast<std::uint64_t>(span.count());
}

// What a client does once its handshake is done.
enum class Behaviour {
    stall,         // never finishes its handshake
    silent,        // finishes and sends nothing
    closesEarly,   // finishes, and closes 450 ms later
    trickles,      // finishes, and sends a byte of its request's header every 500 ms
    wrongRequest,  // finishes, sends a request the host answers without a session, and closes
    client,        // a paired client: finishes, sends its request, is granted a session
};

class Simulation;

// A connection as the arbiter sees it.
class FakePeer final : public QUICNativeSlotArbiter::Peer {
public:
    FakePeer(std::string address, std::function<void()> onEnd)
        : address_(std::move(address)), onEnd_(std::move(onEnd)) {}

    std::string sourceAddress() const override { return address_; }
    bool addressIsProven() const override { return true; }
    std::uint64_t packetsReceived() const override { return packets; }
    bool sentRequest() const override { return requestSent; }
    std::chrono::nanoseconds roundTrip() const override { return roundTripTime; }
    Admission admission() const override { return state; }
    bool isEnding() const override { return endedWith.has_value(); }
    void end(Code code) override {
        if (!endedWith) {
            endedWith = code;
            onEnd_();
        }
    }

    std::uint64_t packets = 1;
    bool requestSent = false;
    std::chrono::nanoseconds roundTripTime{0};
    Admission state;
    std::optional<Code> endedWith;

private:
    std::string address_;
    std::function<void()> onEnd_;
};

// One connection attempt from its first Initial (after its Retry) to its end.
struct Attempt {
    std::string address;
    Behaviour behaviour = Behaviour::client;
    std::shared_ptr<FakePeer> peer;
    std::shared_ptr<QUICNativeSlotArbiter::Ticket> ticket;
    std::uint64_t began = 0;
    std::optional<std::uint64_t> finished;
    std::optional<std::uint64_t> slotted;
    std::optional<std::uint64_t> ended;
    bool refused = false;
};

class Simulation {
public:
    Simulation() {
        QUICNativeSlotArbiter::Limiter limiter;
        limiter.allows = [this](const std::string& source) { return limiter_.allowsAttempt(source, now()); };
        limiter.failed = [this](const std::string& source) {
            ++failures_[source];
            limiter_.recordFailure(source, now());
        };
        arbiter_ = QUICNativeSlotArbiter::make(context_.get_executor(), manual_.clock(), std::move(limiter));
    }
    ~Simulation() {
        arbiter_->close();
        for (const auto& wait : waits_) {
            wait.cancel();
        }
        context_.restart();
        context_.poll();
    }

    std::uint64_t now() const { return manual_.now(); }
    QUICNativeSlotArbiter& arbiter() { return *arbiter_; }
    // Failures the limiter was told of, by address.
    std::size_t failuresOf(const std::string& address) const {
        const auto found = failures_.find(address);
        return found == failures_.end() ? 0 : found->second;
    }
    bool isRefused(const std::string& address) { return !limiter_.allowsAttempt(address, now()); }

    // A connection from `address` whose handshake is done `handshake` after it began, then behaves as
    // said; a client's session lasts `session`.
    std::shared_ptr<Attempt> begin(const std::string& address, Behaviour behaviour,
                                   std::chrono::nanoseconds handshake,
                                   std::chrono::nanoseconds session = 1s) {
        auto attempt = std::make_shared<Attempt>();
        attempt->address = address;
        attempt->behaviour = behaviour;
        attempt->began = now();
        std::weak_ptr<Attempt> weak = attempt;
        attempt->peer = std::make_shared<FakePeer>(address, [this, weak] {
            at(now(), [this, weak] {
                if (auto attempt = weak.lock()) {
                    close(*attempt);
                }
            });
        });
        attempts_.push_back(attempt);
        attempt->ticket = arbiter_->admit(attempt->peer);
        if (!attempt->ticket) {
            attempt->refused = true;
            attempt->ended = now();
            return attempt;
        }
        if (behaviour != Behaviour::stall) {
            at(now() + nanoseconds(handshake), [this, attempt, session] { finish(attempt, session); });
        }
        return attempt;
    }

    // The client gives its attempt up (closes it).
    void close(Attempt& attempt) {
        if (attempt.ended) {
            return;
        }
        attempt.ended = now();
        arbiter_->connectionEnded(attempt.ticket, false);
    }

    // Runs `action` when the clock reaches `time`.
    void at(std::uint64_t time, std::function<void()> action) { events_.emplace(time, std::move(action)); }

    // Runs every `interval` from now until `until` (the first at once), or until it answers false.
    void every(std::chrono::nanoseconds interval, std::uint64_t until, std::function<bool()> action) {
        repeat(now(), interval, until, std::move(action));
    }

    // Advances the clock tick by tick for `span`, running what falls due.
    void run(std::chrono::nanoseconds span) {
        const auto end = now() + nanoseconds(span);
        settle();
        while (now() < end) {
            manual_.advance(tick);
            settle();
        }
    }

    void settle() {
        for (int round = 0; round < 100; ++round) {
            context_.restart();
            const auto ran = context_.poll();
            bool fired = false;
            while (!events_.empty() && events_.begin()->first <= now()) {
                auto action = std::move(events_.begin()->second);
                events_.erase(events_.begin());
                action();
                fired = true;
            }
            if (ran == 0 && !fired) {
                return;
            }
        }
    }

private:
    void repeat(std::uint64_t time, std::chrono::nanoseconds interval, std::uint64_t until,
                std::function<bool()> action) {
        if (time >= until) {
            return;
        }
        at(time, [this, time, interval, until, action = std::move(action)]() mutable {
            if (action()) {
                repeat(time + nanoseconds(interval), interval, until, std::move(action));
            }
        });
    }

    void finish(const std::shared_ptr<Attempt>& attempt, std::chrono::nanoseconds session) {
        if (attempt->ended) {
            return;
        }
        attempt->finished = now();
        auto& peer = *attempt->peer;
        ++peer.packets;
        peer.requestSent =
            attempt->behaviour == Behaviour::client || attempt->behaviour == Behaviour::wrongRequest;
        if (attempt->behaviour == Behaviour::closesEarly) {
            at(now() + nanoseconds(450ms), [this, attempt] { close(*attempt); });
        }
        if (attempt->behaviour == Behaviour::trickles) {
            every(500ms, now() + nanoseconds(60s), [attempt] {
                ++attempt->peer->packets;
                return !attempt->ended;
            });
        }
        waits_.push_back(platform::Task<void>::start(context_, waitForSlot(attempt, session)));
    }

    asio::awaitable<void> waitForSlot(std::shared_ptr<Attempt> attempt, std::chrono::nanoseconds session) {
        try {
            co_await arbiter_->waitForSlot(attempt->ticket);
        } catch (const std::exception&) {
            close(*attempt);
            co_return;
        }
        attempt->slotted = now();
        auto& peer = *attempt->peer;
        if (attempt->behaviour == Behaviour::client || attempt->behaviour == Behaviour::wrongRequest) {
            // Its request is read at once, and answered.
            peer.state = {Stage::underWay, false, now()};
            arbiter_->admissionProgressed();
            if (attempt->behaviour == Behaviour::client) {
                peer.state = {Stage::underWay, true, now()};
                at(now() + nanoseconds(session), [this, attempt] { close(*attempt); });
            } else {
                peer.state = {Stage::endedWithoutSession, false, now()};
                at(now() + nanoseconds(20ms), [this, attempt] { close(*attempt); });
            }
            arbiter_->admissionProgressed();
        }
    }

    asio::io_context context_;
    fakes::ManualClock manual_{1'000 * 1'000'000'000ULL};
    LockedConnectionAttemptLimiter limiter_;
    std::map<std::string, std::size_t> failures_;
    std::shared_ptr<QUICNativeSlotArbiter> arbiter_;
    std::multimap<std::uint64_t, std::function<void()>> events_;
    std::vector<std::shared_ptr<Attempt>> attempts_;
    std::vector<platform::Task<void>> waits_;
};

// Where attackers come from: fresh /64s of one /48, never twice; or 256 IPv4 addresses, each in a
// /24 of its own, over and over; or more such addresses than the handshake pool has room for.
enum class Space { fresh64s, ipv4, ipv4BeyondThePool };

std::string attackerAddress(Space space, std::size_t index) {
    switch (space) {
        case Space::fresh64s:
            return "2001:db8:a:" + std::to_string(index % 65'536) + "::1";
        case Space::ipv4:
            return "10." + std::to_string(1 + index % 256) + ".7.7";
        case Space::ipv4BeyondThePool:
            break;
    }
    const auto number = index % (2 * QUICNativeHandshakePool::capacity);
    return "10." + std::to_string(1 + number / 256) + "." + std::to_string(number % 256) + ".7";
}

const char* nameOf(Space space) {
    switch (space) {
        case Space::fresh64s:
            return "fresh /64s";
        case Space::ipv4:
            return "256 IPv4 addresses";
        case Space::ipv4BeyondThePool:
            return "IPv4 addresses in as many /24s, twice the pool's room";
    }
    return "";
}

std::string ownerAddress(Space space) {
    return space == Space::fresh64s ? "2001:db8:b1:2::b" : "192.0.2.20";
}

// Starts `rate` attackers a second for `span`.
void attack(Simulation& simulation, Space space, Behaviour behaviour, int rate, std::chrono::nanoseconds span,
            std::size_t firstIndex = 0) {
    auto next = std::make_shared<std::size_t>(firstIndex);
    simulation.every(std::chrono::nanoseconds(1s) / rate, simulation.now() + nanoseconds(span),
                     [&simulation, space, behaviour, next] {
                         simulation.begin(attackerAddress(space, (*next)++), behaviour, 1ms);
                         return true;
                     });
}

const char* nameOf(Behaviour behaviour) {
    switch (behaviour) {
        case Behaviour::stall:
            return "stall";
        case Behaviour::silent:
            return "silent";
        case Behaviour::closesEarly:
            return "close early";
        case Behaviour::trickles:
            return "trickle";
        case Behaviour::wrongRequest:
            return "wrong request";
        case Behaviour::client:
            return "client";
    }
    return "";
}

// The most a slot can make a client wait that finished its handshake: the time until a stalled
// holder may be taken over.
constexpr auto slotWait = QUICNativeListenerCapacity::stalledAge + tick;

struct Flood {
    Space space;
    Behaviour behaviour;
    int rate;
    std::chrono::milliseconds ownerHandshake;
};

// Never-seen stalls at every rate against an owner at every distance; never-seen finished handshakes
// against an owner whose request is in; then each other behaviour, and IPv4 addresses: 256 of them,
// and more than the pool has room for.
std::vector<Flood> floods() {
    std::vector<Flood> rows;
    for (const int rate : {20, 100, 500}) {
        for (const auto handshake : {40ms, 150ms, 800ms}) {
            rows.push_back({Space::fresh64s, Behaviour::stall, rate, handshake});
        }
        rows.push_back({Space::fresh64s, Behaviour::silent, rate, 150ms});
    }
    for (const auto behaviour : {Behaviour::closesEarly, Behaviour::trickles, Behaviour::wrongRequest}) {
        for (const int rate : {20, 500}) {
            rows.push_back({Space::fresh64s, behaviour, rate, 800ms});
        }
    }
    for (const auto behaviour : {Behaviour::stall, Behaviour::silent, Behaviour::closesEarly,
                                 Behaviour::trickles, Behaviour::wrongRequest}) {
        rows.push_back({Space::ipv4, behaviour, 20, 800ms});
    }
    rows.push_back({Space::ipv4, Behaviour::stall, 500, 800ms});
    rows.push_back({Space::ipv4, Behaviour::silent, 500, 800ms});
    rows.push_back({Space::ipv4BeyondThePool, Behaviour::stall, 500, 800ms});
    rows.push_back({Space::ipv4BeyondThePool, Behaviour::silent, 500, 800ms});
    return rows;
}

TEST(QUICNativeSlotArbiterTest, AnOwnerOnALongPathIsAdmittedWhateverTheFloodOfNeverSeenSources) {
    for (const auto& flood : floods()) {
        const auto handshake = flood.ownerHandshake;
        SCOPED_TRACE(std::string(nameOf(flood.behaviour)) + " at " + std::to_string(flood.rate) + "/s from " +
                     nameOf(flood.space) + ", owner handshake " + std::to_string(handshake.count()) + " ms");
        Simulation simulation;
        attack(simulation, flood.space, flood.behaviour, flood.rate, 20s);
        simulation.run(3s);
        for (int round = 0; round < 2; ++round) {
            auto owner = simulation.begin(ownerAddress(flood.space), Behaviour::client, handshake);
            simulation.run(handshake + 1s);
            ASSERT_FALSE(owner->refused) << "round " << round;
            ASSERT_TRUE(owner->finished) << "round " << round << ": pushed out of the pool";
            ASSERT_TRUE(owner->slotted) << "round " << round;
            // Stalls hold no slot, so its slot is free at once; the others hold them, and one may be
            // taken over half a second after it was given.
            EXPECT_LE(*owner->slotted - *owner->finished,
                      nanoseconds(flood.behaviour == Behaviour::stall ? 0ms : slotWait))
                << "round " << round;
            simulation.run(1s);  // its session ends
        }
        EXPECT_EQ(simulation.failuresOf(ownerAddress(flood.space)), 0u);
    }
}

TEST(QUICNativeSlotArbiterTest, AnOwnerWithFailuresOfItsOwnIsAdmittedAsSoonAsAStrangerWould) {
    const Flood cases[] = {
        {Space::fresh64s, Behaviour::stall, 20, 150ms},   {Space::fresh64s, Behaviour::stall, 500, 150ms},
        {Space::fresh64s, Behaviour::silent, 500, 150ms}, {Space::ipv4, Behaviour::stall, 20, 150ms},
        {Space::ipv4, Behaviour::silent, 20, 150ms},      {Space::ipv4, Behaviour::trickles, 500, 150ms},
    };
    for (const auto& flood : cases) {
        for (const int ownFailures : {1, 2}) {
            SCOPED_TRACE(std::string(nameOf(flood.behaviour)) + " at " + std::to_string(flood.rate) +
                         "/s from " + nameOf(flood.space) + ", " + std::to_string(ownFailures) +
                         " failures of its own");
            Simulation simulation;
            // Tries it gave up before their handshakes were done (a roam, say).
            for (int failure = 0; failure < ownFailures; ++failure) {
                auto given = simulation.begin(ownerAddress(flood.space), Behaviour::stall, 0ms);
                simulation.run(100ms);
                simulation.close(*given);
            }
            ASSERT_EQ(simulation.failuresOf(ownerAddress(flood.space)),
                      static_cast<std::size_t>(ownFailures));
            attack(simulation, flood.space, flood.behaviour, flood.rate, 20s);
            simulation.run(3s);
            for (int round = 0; round < 2; ++round) {
                auto owner =
                    simulation.begin(ownerAddress(flood.space), Behaviour::client, flood.ownerHandshake);
                simulation.run(1500ms);
                ASSERT_FALSE(owner->refused) << "round " << round;
                ASSERT_TRUE(owner->finished && owner->slotted) << "round " << round;
                EXPECT_LE(*owner->slotted - *owner->finished,
                          nanoseconds(flood.behaviour == Behaviour::stall ? 0ms : slotWait));
                simulation.run(1s);
            }
        }
    }
}

TEST(QUICNativeSlotArbiterTest, AClientStartingOverWhileItsTriesWaitIsAdmittedWhenASlotFrees) {
    struct Case {
        const char* name;
        std::vector<std::string> devices;
        std::chrono::milliseconds retry;
        std::chrono::milliseconds handshake;
    };
    const Case cases[] = {
        {"a new try every 0.3 s, the one before left open", {"192.0.2.20"}, 300ms, 40ms},
        {"a new try every second", {"192.0.2.20"}, 1'000ms, 40ms},
        {"a new try every second on a long path", {"192.0.2.20"}, 1'000ms, 800ms},
        {"two devices behind one address, each trying every second",
         {"192.0.2.20", "192.0.2.20"},
         1'000ms,
         40ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Simulation simulation;
        // Four clients in session for ten seconds hold every slot.
        for (int index = 0; index < 4; ++index) {
            simulation.begin("198.51.100." + std::to_string(index + 1), Behaviour::client, 1ms, 10s);
        }
        simulation.run(100ms);
        ASSERT_EQ(simulation.arbiter().slotCount(), 4u);
        const auto freed = simulation.now() + nanoseconds(10s - 100ms);
        std::vector<std::vector<std::shared_ptr<Attempt>>> tries(c.devices.size());
        for (std::size_t device = 0; device < c.devices.size(); ++device) {
            simulation.at(simulation.now() + device * nanoseconds(c.retry) / c.devices.size(), [&, device] {
                simulation.every(c.retry, freed + nanoseconds(20s), [&, device] {
                    const bool admitted = !tries[device].empty() && tries[device].back()->slotted;
                    if (!admitted) {
                        tries[device].push_back(
                            simulation.begin(c.devices[device], Behaviour::client, c.handshake, 60s));
                    }
                    return !admitted;
                });
            });
        }
        simulation.run(10s + 5s);
        for (std::size_t device = 0; device < c.devices.size(); ++device) {
            ASSERT_FALSE(tries[device].empty());
            const auto& last = tries[device].back();
            ASSERT_TRUE(last->slotted) << "device " << device << ": " << tries[device].size() << " tries";
            // The first device in line takes the first slot that frees; the other comes at its next try.
            EXPECT_LE(*last->slotted, freed + nanoseconds(c.retry + c.handshake + tick))
                << "device " << device;
        }
        EXPECT_EQ(simulation.failuresOf(c.devices[0]), 0u) << "its own tries never count against it";
        EXPECT_FALSE(simulation.isRefused(c.devices[0]));
    }
}

TEST(QUICNativeSlotArbiterTest, ARefresherOfStalledHandshakesIsCountedAndRefused) {
    Simulation simulation;
    simulation.begin("198.51.100.1", Behaviour::client, 1ms, 60s);  // the host is busy
    simulation.run(100ms);
    std::vector<std::shared_ptr<Attempt>> tries;
    simulation.every(300ms, simulation.now() + nanoseconds(5s), [&] {
        tries.push_back(simulation.begin("203.0.113.9", Behaviour::stall, 0ms));
        return true;
    });
    simulation.run(5s);
    EXPECT_GE(simulation.failuresOf("203.0.113.9"), 8u);
    EXPECT_TRUE(simulation.isRefused("203.0.113.9"));
    EXPECT_TRUE(tries.back()->refused) << "once refused, it gets no handshake";
}

}  // namespace
}  // namespace kestrand
