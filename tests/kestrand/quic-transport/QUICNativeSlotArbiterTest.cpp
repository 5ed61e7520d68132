// The direct listener's way from handshake pool to slot, on the manual clock, with stand-ins for the
// connections. Floods of many kinds against the owner are searched for in search/.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrand/quic-transport/QUICNativeSlotArbiter.hpp"
#include "platform/async/Task.hpp"
#include "tests/fakes/ManualClock.hpp"
#include "tests/kestrand/quic-transport/ScriptedArbiterPeer.hpp"

namespace kestrand {
namespace {

using namespace std::chrono_literals;
using Code = QUICNativeTransportError::Code;
using Progress = QUICNativeListenerCapacity::HolderProgress;

class QUICNativeSlotArbiterTest : public ::testing::Test {
protected:
    struct Connection {
        std::shared_ptr<ScriptedArbiterPeer> peer;
        std::shared_ptr<QUICNativeSlotArbiter::Ticket> ticket;
        bool slotted = false;
        bool refusedASlot = false;
        platform::Task<void> wait;
    };

    void SetUp() override {
        QUICNativeSlotArbiter::Limiter limiter;
        limiter.allows = [this](const std::string& source) { return !refused.contains(source); };
        arbiter = QUICNativeSlotArbiter::make(context.get_executor(), clock.clock(), std::move(limiter));
    }
    void TearDown() override {
        arbiter->close();
        for (auto& connection : connections) {
            connection->wait.cancel();
        }
        settle();
    }

    void settle() {
        for (int round = 0; round < 100 && (context.restart(), context.poll() > 0); ++round) {
        }
    }
    void advance(std::chrono::nanoseconds span) {
        const auto end = clock.now() + static_cast<std::uint64_t>(span.count());
        while (clock.now() < end) {
            clock.advance(10ms);
            settle();
        }
    }

    std::shared_ptr<Connection> admit(const std::string& address,
                                      std::optional<std::chrono::nanoseconds> retryRoundTrip = 10ms) {
        auto connection = std::make_shared<Connection>();
        connection->peer = std::make_shared<ScriptedArbiterPeer>(address, retryRoundTrip);
        connection->ticket = arbiter->admit(connection->peer);
        connections.push_back(connection);
        return connection;
    }
    // Its handshake is done (its body begins to wait for a slot), with its request or without.
    void finish(const std::shared_ptr<Connection>& connection, bool withRequest) {
        connection->peer->requestIn = withRequest;
        if (withRequest) {
            arbiter->progressed(connection->ticket);
        }
        connection->wait = platform::Task<void>::start(context, waitForSlot(connection));
        settle();
    }
    void requestArrives(const std::shared_ptr<Connection>& connection) {
        connection->peer->requestIn = true;
        arbiter->progressed(connection->ticket);
        settle();
    }
    void answer(const std::shared_ptr<Connection>& connection, bool granted) {
        connection->peer->state = {granted ? Progress::underWay : Progress::endedWithoutSession, granted,
                                   clock.now(), false};
        arbiter->admissionProgressed();
        settle();
    }
    void end(const std::shared_ptr<Connection>& connection) {
        arbiter->connectionEnded(connection->ticket, false);
        settle();
    }
    asio::awaitable<void> waitForSlot(std::shared_ptr<Connection> connection) {
        try {
            co_await arbiter->waitForSlot(connection->ticket);
            connection->slotted = true;
        } catch (const std::exception&) {
            connection->refusedASlot = true;
        }
    }

    asio::io_context context;
    fakes::ManualClock clock{1'000 * 1'000'000'000ULL};
    std::set<std::string> refused;
    std::shared_ptr<QUICNativeSlotArbiter> arbiter;
    std::vector<std::shared_ptr<Connection>> connections;
};

TEST_F(QUICNativeSlotArbiterTest, ASlotGoesOnlyToAConnectionWhoseRequestIsIn) {
    auto silent = admit("10.0.0.1");
    auto client = admit("10.0.0.2");
    ASSERT_TRUE(silent->ticket && client->ticket);
    finish(silent, false);
    EXPECT_FALSE(silent->slotted) << "every slot is free, and still none for a connection that shows nothing";
    finish(client, false);
    EXPECT_FALSE(client->slotted);
    requestArrives(client);
    EXPECT_TRUE(client->slotted);
    EXPECT_EQ(arbiter->slotCount(), 1u);
    // The silent one ends when its wait for a request does, slot or none.
    advance(QUICNativeHandshakePool::requestDeadline);
    EXPECT_TRUE(silent->refusedASlot);
    EXPECT_EQ(silent->peer->endedWith, Code::deadlineExceeded);
}

TEST_F(QUICNativeSlotArbiterTest, FourSlotsGoFirstComeFirstServedAndOneRequestOfASourceAtATime) {
    std::vector<std::shared_ptr<Connection>> clients;
    for (const auto* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"}) {
        clients.push_back(admit(address));
        finish(clients.back(), true);
        advance(10ms);
    }
    for (std::size_t index = 0; index < clients.size(); ++index) {
        EXPECT_EQ(clients[index]->slotted, index < 4) << index;
    }
    // Each holder has a session; when one ends, the first to wait takes its slot.
    for (std::size_t index = 0; index < 4; ++index) {
        answer(clients[index], true);
    }
    end(clients[1]);
    EXPECT_TRUE(clients[4]->slotted);
    EXPECT_FALSE(clients[5]->slotted);

    // Two devices behind one address: the second's request waits for the first's to be answered.
    end(clients[0]);
    end(clients[2]);
    end(clients[3]);
    answer(clients[4], true);
    answer(clients[5], true);
    auto first = admit("192.0.2.20");
    auto second = admit("192.0.2.20");
    ASSERT_TRUE(first->ticket && second->ticket) << "both are pooled";
    finish(first, true);
    finish(second, true);
    EXPECT_TRUE(first->slotted);
    EXPECT_FALSE(second->slotted) << "a slot is free, but its source's first request is not answered";
    answer(first, true);
    EXPECT_TRUE(second->slotted);
}

TEST_F(QUICNativeSlotArbiterTest, OnlyAHolderAnsweredWithoutASessionIsTakenOverAndOnlyAfterItsGrace) {
    struct Case {
        const char* name;
        std::chrono::milliseconds roundTrip;
        std::chrono::milliseconds grace;
    };
    const Case cases[] = {
        {"a near holder", 20ms, 110ms},
        {"a far holder", 400ms, 1'250ms},
        {"a holder that fakes a long round trip", 10'000ms, 2'500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        connections.clear();
        SetUp();
        std::vector<std::shared_ptr<Connection>> holders;
        for (int index = 0; index < 4; ++index) {
            holders.push_back(admit("10.0.1." + std::to_string(index + 1)));
            holders.back()->peer->roundTripTime = c.roundTrip;
            finish(holders.back(), true);
        }
        // Three sessions, and one answered without a session that does not go away.
        for (int index = 0; index < 3; ++index) {
            answer(holders[index], true);
        }
        answer(holders[3], false);
        auto waiter = admit("10.0.2.1");
        finish(waiter, true);
        advance(c.grace - 20ms);
        EXPECT_FALSE(holders[3]->peer->endedWith) << "within its grace";
        advance(40ms);
        EXPECT_EQ(holders[3]->peer->endedWith, Code::deadlineExceeded);
        EXPECT_FALSE(waiter->slotted) << "its slot is handed on once its handling is over";
        end(holders[3]);
        EXPECT_TRUE(waiter->slotted);
        EXPECT_LT(c.grace, QUICNativeHandshakePool::slotWaitLimit) << "every wait outlasts every grace";
        for (int index = 0; index < 3; ++index) {
            EXPECT_FALSE(holders[index]->peer->endedWith) << "a session is never taken over";
        }
    }
}

TEST_F(QUICNativeSlotArbiterTest, TheLimiterShutsTheDoorAndIsToldNothing) {
    refused.insert("10.0.0.66");
    EXPECT_FALSE(admit("10.0.0.66")->ticket) << "no handshake for a refused source";
    // Nothing the listener sees is a failure of the source: only the waste of its networks.
    auto stall = admit("10.0.0.7");
    advance(QUICNativeHandshakePool::handshakeDeadline);
    EXPECT_EQ(stall->peer->endedWith, Code::deadlineExceeded);
    end(stall);
    EXPECT_TRUE(admit("10.0.0.7")->ticket);
}

TEST_F(QUICNativeSlotArbiterTest, AConnectionThatLeavesWithoutASessionWastedItsPlaceAndAnAdmissionVouches) {
    const auto scopes = QUICNativeSourceStanding::scopesOf("10.0.3.9");
    // Stalls that held their places for two seconds each, and one that never proved its address.
    for (int index = 0; index < 3; ++index) {
        auto stall = admit("10.0.3.9");
        advance(2s);
        end(stall);
    }
    auto unproven = admit("10.0.4.9", std::nullopt);
    advance(2s);
    end(unproven);
    const auto now = clock.now();
    EXPECT_EQ(arbiter->standing().heldWaste("10.0.3.9", now),
              6'000 - QUICNativeSourceStanding::forgivenWaste);
    EXPECT_EQ(arbiter->standing().heldWaste("10.0.3.0/24", now),
              6'000 - QUICNativeSourceStanding::forgivenWaste);
    EXPECT_EQ(arbiter->standing().heldWaste("10.0.4.0/24", now), 0u) << "a forged source may not be blamed";
    // A session granted clears the address's waste and vouches for it.
    auto client = admit("10.0.3.9");
    finish(client, true);
    answer(client, true);
    EXPECT_EQ(arbiter->standing().heldWaste("10.0.3.9", clock.now()), 0u);
    EXPECT_EQ(arbiter->standing().vouchFor(scopes, clock.now()), QUICNativeSourceStanding::Vouch::address);
    end(client);
    EXPECT_EQ(arbiter->standing().heldWaste("10.0.3.9", clock.now()), 0u) << "a session is no waste";

    // Nor is a refusal of the host's own policy, nor an end the listener's own end brought.
    for (int index = 0; index < 4; ++index) {
        auto refused = admit("10.0.5.9");
        finish(refused, true);
        advance(1s);
        refused->peer->state = {Progress::endedWithoutSession, false, clock.now(), true};
        arbiter->admissionProgressed();
        end(refused);
        auto cut = admit("10.0.5.9");
        advance(1s);
        arbiter->connectionEnded(cut->ticket, true);
    }
    EXPECT_EQ(arbiter->standing().heldWaste("10.0.5.0/24", clock.now()), 0u);
}

TEST_F(QUICNativeSlotArbiterTest, EveryPooledConnectionEndsAtItsDeadline) {
    auto stall = admit("10.0.0.1");
    auto silent = admit("10.0.0.2");
    auto waiting = admit("10.0.0.3");
    finish(silent, false);
    // Four sessions hold every slot.
    for (int index = 0; index < 4; ++index) {
        auto holder = admit("10.0.9." + std::to_string(index + 1));
        finish(holder, true);
        answer(holder, true);
    }
    finish(waiting, true);
    EXPECT_FALSE(waiting->slotted);
    advance(QUICNativeHandshakePool::slotWaitLimit - 20ms);
    EXPECT_FALSE(waiting->peer->endedWith || silent->peer->endedWith || stall->peer->endedWith);
    advance(40ms);
    EXPECT_TRUE(waiting->refusedASlot);
    EXPECT_TRUE(silent->refusedASlot);
    EXPECT_FALSE(stall->peer->endedWith);
    advance(QUICNativeHandshakePool::handshakeDeadline - QUICNativeHandshakePool::slotWaitLimit);
    EXPECT_EQ(stall->peer->endedWith, Code::deadlineExceeded);
    EXPECT_EQ(arbiter->pooledCount(), 0u);
}

TEST_F(QUICNativeSlotArbiterTest, AConnectionIsChargedForThePlaceItHeldOnlyWhenItLeftOfItsOwn) {
    using Standing = QUICNativeSourceStanding;
    const auto forgiven = Standing::forgivenWaste;
    struct Case {
        const char* name;
        const char* address;
        std::function<void(const std::shared_ptr<Connection>&)> leave;
        std::uint32_t held;
    };
    const Case cases[] = {
        {"ran out its handshake's time", "10.1.1.9",
         [&](const std::shared_ptr<Connection>& stall) {
             advance(QUICNativeHandshakePool::handshakeDeadline);
             EXPECT_EQ(stall->peer->endedWith, Code::deadlineExceeded);
             end(stall);
         },
         5'000 - forgiven},
        {"finished its handshake and sent no request", "11.1.1.9",
         [&](const std::shared_ptr<Connection>& silent) {
             finish(silent, false);
             advance(QUICNativeHandshakePool::requestDeadline);
             EXPECT_TRUE(silent->refusedASlot);
             end(silent);
         },
         3'000 - forgiven},
        {"closed by its client", "12.1.1.9",
         [&](const std::shared_ptr<Connection>& closes) {
             advance(2'500ms);
             end(closes);
         },
         2'500 - forgiven},
        {"ended with the listener", "13.1.1.9",
         [&](const std::shared_ptr<Connection>& cut) {
             advance(3s);
             arbiter->connectionEnded(cut->ticket, true);
         },
         0},
    };
    for (const auto& c : cases) {
        auto connection = admit(c.address);
        ASSERT_TRUE(connection->ticket) << c.name;
        c.leave(connection);
        const auto now = clock.now();
        const auto scopes = QUICNativeSourceStanding::scopesOf(c.address);
        for (const auto& scope : scopes) {
            EXPECT_EQ(arbiter->standing().heldWaste(scope, now), c.held) << c.name << " at " << scope;
        }
    }
}

// Being pushed out lowers no source below one never seen: an owner 400 ms away whose stalled
// handshakes gave way to a crowd of fresh /32s, three times, is charged nothing, and on its next
// attempt, among equals past their allowance, gives way no sooner than its place in line says.
TEST_F(QUICNativeSlotArbiterTest, APushedOutSourceIsChargedNothing) {
    constexpr auto roundTrip = 400ms;
    std::size_t crowd = 0;
    std::vector<std::shared_ptr<Connection>> crowds;
    const auto newcomer = [&] {
        crowds.push_back(admit("2600:" + std::to_string(++crowd) + "::7", roundTrip));
        return crowds.back();
    };
    // Fills the pool with the crowd, at the pool's pace, and on past the first entries' allowance
    // where only that lets more in.
    const auto fill = [&] {
        while (arbiter->pooledCount() < QUICNativeHandshakePool::capacity) {
            if (!newcomer()->ticket) {
                advance(QUICNativeHandshakePool::handshakeAllowance / QUICNativeHandshakePool::capacity);
            }
        }
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto owner = admit("192.0.2.20", roundTrip);
        ASSERT_TRUE(owner->ticket);
        fill();
        advance(QUICNativeHandshakePool::handshakeAllowance);
        // Everyone is past their allowance, the owner longest: the next newcomer takes its place.
        while (!owner->peer->endedWith) {
            ASSERT_TRUE(newcomer()->ticket);
        }
        end(owner);
        for (const auto* key : {"192.0.2.20", "192.0.2.0/24", "192.0.0.0/8"}) {
            EXPECT_EQ(arbiter->standing().heldWaste(key, clock.now()), 0u) << key << " after " << attempt + 1;
        }
        // The crowd goes with the listener's run, leaving the pool to the next round.
        for (const auto& each : crowds) {
            if (each->ticket) {
                arbiter->connectionEnded(each->ticket, true);
            }
        }
        crowds.clear();
        settle();
    }
    // The crowd, then the owner, all past their allowance: the next to give way are the crowd's.
    for (int index = 0; index < 200; ++index) {
        ASSERT_TRUE(newcomer()->ticket);
    }
    auto owner = admit("192.0.2.20", roundTrip);
    ASSERT_TRUE(owner->ticket);
    fill();
    advance(QUICNativeHandshakePool::handshakeAllowance);
    for (int index = 0; index < 5; ++index) {
        ASSERT_TRUE(newcomer()->ticket);
        EXPECT_FALSE(owner->peer->endedWith) << "newcomer " << index;
    }
}

}  // namespace
}  // namespace kestrand
