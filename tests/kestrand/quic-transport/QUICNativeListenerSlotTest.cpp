// The direct listener's four slots and its handshake pool: which holder a waiting connection may
// take a slot from, and, over real QUIC on loopback, every client from its own 127.0.0.x address
// (or several from one), time on the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <span>

#include "kestrand/quic-transport/QUICNativeListenerCapacity.hpp"
#include "tests/kestrand/quic-transport/LoopbackHost.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using namespace std::chrono_literals;
using platform::testing::runUntil;
using Code = QUICNativeTransportError::Code;
using Kind = platform::QuicConnection::State::Kind;
using Capacity = QUICNativeListenerCapacity;
using Holder = Capacity::Holder;
using Progress = Capacity::HolderProgress;

constexpr std::uint64_t second = 1'000'000'000;
constexpr std::uint64_t ms = 1'000'000;
// How long, in real time, a connection the listener ends takes to be seen ended: far less than the
// QUIC library's own timeouts, which run in real time and would end it all the same.
constexpr auto endsWithin = 2s;

Holder holder(std::uint64_t reservation, Progress progress, std::uint64_t lastStepAt,
              std::chrono::nanoseconds roundTrip = 10ms, std::string address = "10.0.0.1") {
    return {.reservation = reservation,
            .sourceAddress = std::move(address),
            .progress = progress,
            .granted = false,
            .lastStepAt = lastStepAt,
            .isLeaving = false,
            .roundTrip = roundTrip};
}

// (Four reservations at most: QUICDirectAdmissionPhaseTest.)
TEST(QUICNativeListenerCapacityTest, ATransferHandsASlotOnUnderAFreshReservation) {
    Capacity capacity;
    std::set<std::uint64_t> held;
    for (int index = 0; index < 4; ++index) {
        held.insert(capacity.reserve().value_or(0));
    }
    ASSERT_EQ(held.size(), 4u);
    ASSERT_FALSE(held.contains(0));
    const auto first = *held.begin();
    const auto transferred = capacity.transfer(first);
    ASSERT_TRUE(transferred);
    EXPECT_FALSE(held.contains(*transferred));
    EXPECT_EQ(capacity.reservedCount(), Capacity::maximumConnectionCount) << "no slot came free on the way";
    capacity.release(first);
    EXPECT_EQ(capacity.reservedCount(), 4u) << "the old holder's release is ignored";
    EXPECT_FALSE(capacity.transfer(first)) << "nor can its slot be handed on twice";
    capacity.release(*transferred);
    EXPECT_EQ(capacity.reservedCount(), 3u);
}

TEST(QUICNativeListenerCapacityTest, OnlyAHolderAnsweredWithoutASessionIsTakenOverOnceItsAnswerHadTime) {
    struct Case {
        const char* name;
        Progress progress;
        bool granted;
        bool isLeaving;
        std::chrono::nanoseconds roundTrip;
        std::optional<std::uint64_t> takenOverAt;
    };
    // Every holder made its last step at 10 s.
    const Case cases[] = {
        {"its request not read yet", Progress::awaitingRequest, false, false, 10ms, std::nullopt},
        {"its request being answered", Progress::underWay, false, false, 10ms, std::nullopt},
        {"granted a session", Progress::underWay, true, false, 10ms, std::nullopt},
        {"answered without a session: three round trips and 50 ms", Progress::endedWithoutSession, false,
         false, 10ms, 10 * second + 80 * ms},
        {"answered, on a path it did not measure yet", Progress::endedWithoutSession, false, false, 0ms,
         10 * second + 50 * ms},
        {"answered, on the slowest path served: three of its round trips and 50 ms",
         Progress::endedWithoutSession, false, false, 800ms, 12 * second + 450 * ms},
        {"answered, claiming a far longer path: two and a half seconds all the same",
         Progress::endedWithoutSession, false, false, 10s, 12 * second + 500 * ms},
        {"answered, and already leaving or promised to another", Progress::endedWithoutSession, false, true,
         10ms, std::nullopt},
    };
    for (const auto& c : cases) {
        auto h = holder(1, c.progress, 10 * second, c.roundTrip);
        h.granted = c.granted;
        h.isLeaving = c.isLeaving;
        EXPECT_EQ(Capacity::takeoverTime(h), c.takenOverAt) << c.name;
        const std::vector<Holder> holders{h};
        EXPECT_EQ(Capacity::earliestTakeoverTime(holders), c.takenOverAt) << c.name;
        EXPECT_EQ(Capacity::slotToTakeOver(holders, 600 * second),
                  c.takenOverAt ? std::optional(1u) : std::nullopt)
            << c.name;
        if (c.takenOverAt) {
            EXPECT_EQ(Capacity::slotToTakeOver(holders, *c.takenOverAt - 1), std::nullopt) << c.name;
            EXPECT_EQ(Capacity::slotToTakeOver(holders, *c.takenOverAt), 1u) << c.name;
        }
    }
}

TEST(QUICNativeListenerCapacityTest, TheSlotTakenOverIsTheOneAnsweredLongestAgo) {
    // 1 granted long ago; 2 answered at 10 s (takeable at 10.08 s); 3 answered at 9.5 s on a long path
    // (takeable at 10.75 s); 4 answered at 9.9 s (takeable at 9.98 s).
    std::vector<Holder> holders{
        holder(1, Progress::underWay, 0),
        holder(2, Progress::endedWithoutSession, 10 * second),
        holder(3, Progress::endedWithoutSession, 9 * second + 500 * ms, 400ms),
        holder(4, Progress::endedWithoutSession, 9 * second + 900 * ms),
    };
    holders[0].granted = true;
    struct Case {
        const char* name;
        std::uint64_t now;
        std::optional<std::uint64_t> slot;
    };
    const Case cases[] = {
        {"before any answer had its time", 9 * second + 979 * ms, std::nullopt},
        {"the first whose answer had its time", 9 * second + 980 * ms, 4},
        {"of two that may be taken over, the one answered first", 10 * second + 80 * ms, 4},
        {"once the one answered longest ago may be taken over, it is", 10 * second + 750 * ms, 3},
        {"a clock that went back", 5 * second, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Capacity::slotToTakeOver(holders, c.now), c.slot) << c.name;
    }
    EXPECT_EQ(Capacity::earliestTakeoverTime(holders), 9 * second + 980 * ms);

    const std::vector<Holder> tied{holder(7, Progress::endedWithoutSession, second),
                                   holder(5, Progress::endedWithoutSession, second)};
    EXPECT_EQ(Capacity::slotToTakeOver(tied, 2 * second), 5u) << "between equals, the older reservation";
}

TEST(QUICNativeListenerCapacityTest, ASourceWaitsWhileARequestOfItsIsUnanswered) {
    struct Case {
        const char* name;
        Progress progress;
        bool granted;
        bool isLeaving;
        bool awaits;
    };
    const Case cases[] = {
        {"its request not read yet", Progress::awaitingRequest, false, false, true},
        {"its request being answered", Progress::underWay, false, false, true},
        {"granted a session", Progress::underWay, true, false, false},
        {"answered without a session", Progress::endedWithoutSession, false, false, false},
        {"leaving before its answer", Progress::underWay, false, true, false},
    };
    for (const auto& c : cases) {
        auto h = holder(1, c.progress, second, 10ms, "2001:db8::1");
        h.granted = c.granted;
        h.isLeaving = c.isLeaving;
        const std::vector<Holder> holders{h};
        EXPECT_EQ(Capacity::awaitsAnswer(holders, "2001:db8::1"), c.awaits) << c.name;
        EXPECT_FALSE(Capacity::awaitsAnswer(holders, "2001:db8::2")) << c.name << ", for another address";
    }
}

// Sends `record` on the client's first stream a byte every 100 ms of `clock`, counting them in `sent`.
asio::awaitable<void> trickleRequest(std::shared_ptr<platform::QuicConnection> client,
                                     std::vector<std::uint8_t> record, olvista::ProtocolClock clock,
                                     std::shared_ptr<std::size_t> sent) {
    auto stream = co_await client->openStream(true);
    for (const auto byte : record) {
        // Named before the await: temporaries inside an awaited call trip GCC 12.
        std::vector<std::uint8_t> one(1, byte);
        co_await stream->send(std::move(one), false);
        ++*sent;
        const std::chrono::nanoseconds pause = 100ms;
        co_await clock.sleep(pause);
    }
}

struct ListenerSlotFixture : ::testing::Test {
    asio::io_context context;
    std::optional<LoopbackHost> host;
    std::vector<std::shared_ptr<platform::QuicConnection>> clients;

    void SetUp() override {
        host.emplace(context);
        host->localAddress = "127.0.0.1";
        host->listen();
        ASSERT_TRUE(host->port);
    }
    void TearDown() override {
        for (auto& client : clients) {
            client->cancel();
        }
        // Connections whose client vanished end at their deadlines.
        host->advance(11s);
        EXPECT_TRUE(runUntil(context, [&] { return host->listener->connectionCount() == 0; }));
        host.reset();
    }

    std::shared_ptr<platform::QuicConnection> connectFrom(const std::string& address) {
        auto client = host->connect("127.0.0.1", address);
        clients.push_back(client);
        return client;
    }
    // A client whose first Initial reaches the host and nothing after it: the client is gone before
    // any answer, as a sender that never sees the answers (a forged source) would be.
    void sendFirstInitialOnly(const std::string& address) {
        auto client = host->connect("127.0.0.1", address);
        client.reset();
        settle(context);
    }
    // Ready, or refused.
    bool settles(const std::shared_ptr<platform::QuicConnection>& client) {
        return runUntil(context, [&] { return client->state().kind == Kind::ready || client->isTerminal(); });
    }
    std::shared_ptr<platform::QuicConnection> readyFrom(const std::string& address) {
        auto client = connectFrom(address);
        EXPECT_TRUE(settles(client));
        EXPECT_EQ(client->state().kind, Kind::ready) << address;
        return client;
    }

    // The admission exchange on the client's first stream, under way: its outcome is the host's reply.
    std::shared_ptr<Launched<std::vector<std::uint8_t>>> beginAdmission(
        const std::shared_ptr<platform::QuicConnection>& client) {
        return launch(context,
                      [](std::shared_ptr<platform::QuicConnection> client,
                         std::vector<std::uint8_t> record) -> asio::awaitable<std::vector<std::uint8_t>> {
                          auto stream = co_await openAndSend(client, true, std::move(record), false);
                          co_return co_await platform::testing::readAll(stream);
                      }(client, admissionRecord(uuidOf(0x61), {1, 2, 3, 4})));
    }
    std::vector<std::uint8_t> admit(const std::shared_ptr<platform::QuicConnection>& client) {
        auto exchange = beginAdmission(client);
        EXPECT_TRUE(runUntil(context, [&] { return exchange->done; }));
        return exchange->value.value_or(std::vector<std::uint8_t>{});
    }
    // Four clients, from .11 to .14, each holding a slot with its answer read.
    void fillTheSlots() {
        for (int index = 11; index <= 14; ++index) {
            const auto client = readyFrom("127.0.0." + std::to_string(index));
            ASSERT_EQ(admit(client), host->replyBytes) << index;
        }
        ASSERT_EQ(host->connections.size(), 4u);
    }
    std::size_t endedClients(std::span<const std::shared_ptr<platform::QuicConnection>> some) const {
        return static_cast<std::size_t>(
            std::count_if(some.begin(), some.end(), [](const auto& client) { return client->isTerminal(); }));
    }
};

TEST_F(ListenerSlotFixture, HandshakesThatNeverFinishLeaveRoomForAClient) {
    for (int i = 11; i <= 14; ++i) {
        sendFirstInitialOnly("127.0.0." + std::to_string(i));
    }
    // The idle listener took the first at once; the others were asked for their address first, and
    // never came back.
    ASSERT_TRUE(runUntil(context, [&] { return host->listener->statistics().retriesSent == 3; }));
    EXPECT_EQ(host->listener->connectionCount(), 1u);

    auto client = readyFrom("127.0.0.20");
    EXPECT_EQ(admit(client), host->replyBytes);
    EXPECT_EQ(host->connections.size(), 1u);
    EXPECT_TRUE(host->ended.empty()) << "the unfinished handshake never held a slot";
}

TEST_F(ListenerSlotFixture, FourSlotsHoldAndAWaitingConnectionGetsTheFirstOneFreedWithinItsWait) {
    fillTheSlots();
    // Granted holders are never taken over: a fifth connection, its request in, waits for a slot and
    // is ended when none came free within its wait; the host never hears of it.
    auto fifth = readyFrom("127.0.0.15");
    auto fifthExchange = beginAdmission(fifth);
    EXPECT_FALSE(runUntil(
        context, [&] { return host->connections.size() > 4; }, 200ms));
    host->advance(2'900ms);
    EXPECT_FALSE(fifth->isTerminal());
    host->advance(100ms);
    ASSERT_TRUE(runUntil(
        context, [&] { return fifth->isTerminal() && fifthExchange->done; }, endsWithin));
    EXPECT_TRUE(fifthExchange->error) << "no answer";
    EXPECT_EQ(host->connections.size(), 4u);
    EXPECT_TRUE(host->ended.empty());

    // A sixth waits in its turn; one holder leaves, and its slot goes to the sixth.
    auto sixth = readyFrom("127.0.0.16");
    auto sixthExchange = beginAdmission(sixth);
    EXPECT_FALSE(runUntil(
        context, [&] { return host->connections.size() > 4; }, 200ms));
    clients[0]->cancel();
    ASSERT_TRUE(runUntil(context, [&] { return sixthExchange->done; }));
    EXPECT_EQ(sixthExchange->value, host->replyBytes);
    ASSERT_EQ(host->connections.size(), 5u);
    EXPECT_EQ(host->connections[4]->remoteHost(), std::optional<std::string>("127.0.0.16"));
    ASSERT_EQ(host->ended.size(), 1u);
    EXPECT_EQ(host->ended[0], host->connections[0]);
}

TEST_F(ListenerSlotFixture, TwoConnectionsFromOneAddressAreBothPooledAndBothAdmittedInTurn) {
    // Two devices behind one router: neither connection takes the place of the other, and the
    // second request is served once the first is answered, though slots are free meanwhile.
    host->answerDelay = 500ms;
    auto first = readyFrom("127.0.0.11");
    auto later = readyFrom("127.0.0.11");
    EXPECT_FALSE(runUntil(
        context, [&] { return first->isTerminal() || later->isTerminal(); }, 100ms));
    EXPECT_EQ(host->listener->connectionCount(), 2u);

    auto firstExchange = beginAdmission(first);
    ASSERT_TRUE(runUntil(context, [&] { return host->connections.size() == 1; }));
    auto laterExchange = beginAdmission(later);
    EXPECT_FALSE(runUntil(
        context, [&] { return host->connections.size() > 1; }, 200ms))
        << "one unanswered request of an address at a time";
    host->advance(500ms);
    ASSERT_TRUE(runUntil(context, [&] { return firstExchange->done && host->connections.size() == 2; }));
    host->advance(500ms);
    ASSERT_TRUE(runUntil(context, [&] { return laterExchange->done; }));
    EXPECT_EQ(firstExchange->value, host->replyBytes);
    EXPECT_EQ(laterExchange->value, host->replyBytes);
    EXPECT_FALSE(first->isTerminal());
    EXPECT_FALSE(later->isTerminal());
    EXPECT_TRUE(host->ended.empty());
}

TEST_F(ListenerSlotFixture, FinishedHandshakesWithoutARequestNeverHoldASlotAndEndAtTheirDeadline) {
    std::vector<std::shared_ptr<platform::QuicConnection>> silent;
    for (int index = 11; index <= 18; ++index) {
        silent.push_back(readyFrom("127.0.0." + std::to_string(index)));
    }
    EXPECT_FALSE(runUntil(
        context, [&] { return !host->connections.empty(); }, 100ms));

    // A client whose request is in gets a slot at once, whatever waits without one.
    auto client = readyFrom("127.0.0.20");
    EXPECT_EQ(admit(client), host->replyBytes);
    ASSERT_EQ(host->connections.size(), 1u);

    // Three seconds after their handshakes the silent ones are ended; the host never served them.
    host->advance(2'900ms);
    EXPECT_EQ(endedClients(silent), 0u);
    host->advance(100ms);
    ASSERT_TRUE(runUntil(
        context, [&] { return endedClients(silent) == silent.size(); }, endsWithin));
    EXPECT_EQ(host->connections.size(), 1u);
    EXPECT_TRUE(host->ended.empty());
    EXPECT_FALSE(client->isTerminal());
}

TEST_F(ListenerSlotFixture, ARequestTrickledAByteAtATimeGetsNoSlotAndBuysNoTime) {
    auto trickler = readyFrom("127.0.0.11");
    auto sent = std::make_shared<std::size_t>(0);
    const auto record = admissionRecord(uuidOf(0x62), {1, 2, 3, 4});
    auto trickle = launch(context, trickleRequest(trickler, record, host->manual.clock(), sent));
    ASSERT_TRUE(runUntil(context, [&] { return *sent == 1; }));

    auto client = readyFrom("127.0.0.20");
    EXPECT_EQ(admit(client), host->replyBytes);
    for (std::size_t step = 1; step < 30; ++step) {
        host->advance(100ms);
        ASSERT_TRUE(runUntil(context, [&] { return *sent == step + 1; })) << step;
    }
    EXPECT_FALSE(trickler->isTerminal());
    host->advance(100ms);
    ASSERT_TRUE(runUntil(
        context, [&] { return trickler->isTerminal(); }, endsWithin));
    EXPECT_LT(*sent, record.size()) << "ended before its request was whole";
    ASSERT_EQ(host->connections.size(), 1u);
    EXPECT_EQ(host->connections[0]->remoteHost(), std::optional<std::string>("127.0.0.20"));
    EXPECT_TRUE(host->ended.empty());
}

TEST_F(ListenerSlotFixture, AHolderAnsweredWithoutASessionGivesItsSlotToAWaitingConnectionAfterItsGrace) {
    // Every request is answered without a session (as an identity request is), and the clients stay:
    // the first holder 20 ms before the three others.
    host->grantsSession = false;
    ASSERT_EQ(admit(readyFrom("127.0.0.11")), host->replyBytes);
    const auto answeredAt = host->manual.now();
    host->advance(20ms);
    for (int index = 12; index <= 14; ++index) {
        ASSERT_EQ(admit(readyFrom("127.0.0." + std::to_string(index))), host->replyBytes) << index;
    }
    ASSERT_EQ(host->connections.size(), 4u);

    auto waiting = readyFrom("127.0.0.20");
    auto exchange = beginAdmission(waiting);
    host->advance(25ms);
    EXPECT_FALSE(runUntil(
        context, [&] { return exchange->done; }, 100ms))
        << "no answer is cut short before it had 50 ms to reach its client";
    // Three of its round trips and 50 ms after its answer, the slot of a holder goes to the waiting
    // connection: the one answered first, 20 ms before the others. A loopback round trip is short,
    // but the transport measures it in real time, and a loaded machine can measure one holder's
    // many milliseconds longer than another's, so the bound reads the longest the clients saw and
    // the holder let go may be any one of the four.
    while (!exchange->done && host->manual.now() - answeredAt < 1 * second) {
        host->advance(5ms);
        runUntil(
            context, [&] { return exchange->done; }, 20ms);
    }
    ASSERT_TRUE(exchange->done);
    std::chrono::nanoseconds roundTrip{0};
    for (std::size_t index = 0; index < 4; ++index) {
        roundTrip = std::max(roundTrip, clients[index]->smoothedRoundTrip());
    }
    const auto bound = static_cast<std::uint64_t>((20ms + 3 * roundTrip + 100ms).count());
    EXPECT_LE(host->manual.now() - answeredAt, bound)
        << "longest round trip " << std::chrono::duration_cast<std::chrono::milliseconds>(roundTrip).count()
        << " ms";
    EXPECT_EQ(exchange->value, host->replyBytes);
    ASSERT_EQ(host->ended.size(), 1u);
    const auto letGo = static_cast<std::size_t>(
        std::find(host->connections.begin(), host->connections.end(), host->ended[0]) -
        host->connections.begin());
    ASSERT_LT(letGo, 4u);
    EXPECT_EQ(host->ended[0]->state()->terminalError(), Code::deadlineExceeded);
    ASSERT_TRUE(runUntil(context, [&] { return clients[letGo]->isTerminal(); }));
    for (std::size_t index = 0; index < 4; ++index) {
        if (index != letGo) {
            EXPECT_FALSE(host->connections[index]->state()->terminalError()) << index;
        }
    }
}

TEST_F(ListenerSlotFixture, AStalledHandshakeKeepsNoLaterAttemptOfItsAddressOutAndEndsAtItsDeadline) {
    sendFirstInitialOnly("127.0.0.11");
    ASSERT_TRUE(runUntil(context, [&] { return host->listener->connectionCount() == 1; }));
    host->advance(500ms);
    auto client = readyFrom("127.0.0.11");
    EXPECT_EQ(host->listener->statistics().retriesSent, 1u);
    EXPECT_EQ(admit(client), host->replyBytes);
    // Both are held: a newer attempt takes the place of nothing.
    EXPECT_EQ(host->listener->connectionCount(), 2u);

    // The stalled handshake ends five seconds after it began; it never had a slot, so the host
    // heard of no connection of it.
    host->advance(4'400ms);
    EXPECT_FALSE(runUntil(
        context, [&] { return host->listener->connectionCount() < 2; }, 100ms));
    host->advance(100ms);
    ASSERT_TRUE(runUntil(
        context, [&] { return host->listener->connectionCount() == 1; }, endsWithin));
    EXPECT_EQ(host->connections.size(), 1u);
    EXPECT_TRUE(host->ended.empty());
    EXPECT_FALSE(client->isTerminal());
}

}  // namespace
}  // namespace kestrand
