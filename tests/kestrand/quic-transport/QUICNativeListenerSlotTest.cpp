// The direct listener's four slots against clients that take one and never use it: over real QUIC on
// loopback, every client from its own 127.0.0.x address, time on the manual clock.
#include <gtest/gtest.h>

#include <map>

#include "kestrand/quic-transport/QUICNativeListenerCapacity.hpp"
#include "tests/kestrand/quic-transport/LoopbackHost.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using namespace std::chrono_literals;
using platform::testing::runUntil;
using Code = QUICNativeTransportError::Code;
using Kind = platform::QuicConnection::State::Kind;
using Holder = QUICNativeListenerCapacity::Holder;

constexpr std::uint64_t second = 1'000'000'000;

// A standing with `failures` beyond those forgiven, in its own address.
QUICNativeListenerCapacity::Rank rankOf(std::uint8_t failures) {
    QUICNativeListenerCapacity::Rank rank;
    rank.failures.back() = failures;
    return rank;
}

TEST(QUICNativeListenerCapacityTest, WhichSlotANewcomerTakesOver) {
    using Admission = QUICNativeListenerCapacity::Admission;
    constexpr std::uint64_t ms = 1'000'000;
    // A waits for its request, its source clean; B the same, its source standing worse (rank 3); C's
    // admission is under way (its request was read) since long ago; D was answered without a
    // session at 9 s, its source at rank 1.
    const std::vector<Holder> holders{
        {1, "10.0.0.1", rankOf(0), 10 * second, Admission::awaitingRequest, false},
        {2, "10.0.0.2", rankOf(3), 10 * second, Admission::awaitingRequest, false},
        {3, "10.0.0.3", rankOf(0), 1 * second, Admission::underWay, false},
        {4, "10.0.0.4", rankOf(1), 9 * second, Admission::endedWithoutSession, false},
    };
    struct Case {
        const char* name;
        std::string source;
        std::uint8_t rank;
        bool full;
        std::uint64_t now;
        std::optional<std::uint64_t> slot;
    };
    const Case cases[] = {
        {"its own address, still without a request, at once and with room left", "10.0.0.1", 9, false,
         10 * second, 1},
        {"its own address with its admission under way: it is a stranger there", "10.0.0.3", 0, true,
         60 * second, 2},
        {"room left: a stranger takes a free slot", "10.0.0.9", 0, false, 60 * second, std::nullopt},
        {"standing as well as the holders: nobody has gone half a second without a step", "10.0.0.9", 1, true,
         9 * second + 499 * ms, std::nullopt},
        {"standing as well: half a second after its answer", "10.0.0.9", 1, true, 9 * second + 500 * ms, 4},
        {"standing better: once the holder's grace is past, short of half a second", "10.0.0.9", 0, true,
         9 * second + 100 * ms, 4},
        {"of those it may take over, the source that stands worst", "10.0.0.9", 0, true,
         10 * second + 500 * ms, 2},
        {"a newcomer standing worse than a holder waits two seconds for it", "10.0.0.9", 2, true,
         10 * second + 500 * ms, 2},
        {"standing worse than any: nobody before two seconds", "10.0.0.9", 4, true, 10 * second + 999 * ms,
         std::nullopt},
        {"standing worse than any: two seconds without a step", "10.0.0.9", 4, true, 11 * second, 4},
        {"a clock that went back", "10.0.0.9", 0, true, 5 * second, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            QUICNativeListenerCapacity::slotToTakeOver(holders, {c.source, rankOf(c.rank)}, c.full, c.now),
            c.slot)
            << c.name;
    }
    EXPECT_EQ(QUICNativeListenerCapacity::nextTakeoverTime(holders, {"10.0.0.9", rankOf(0)}),
              9 * second + 100 * ms);
    EXPECT_EQ(QUICNativeListenerCapacity::nextTakeoverTime(holders, {"10.0.0.9", rankOf(1)}),
              9 * second + 500 * ms);
    EXPECT_EQ(QUICNativeListenerCapacity::nextTakeoverTime(holders, {"10.0.0.9", rankOf(4)}), 11 * second);
    EXPECT_EQ(QUICNativeListenerCapacity::earliestTakeoverTime(holders), 9 * second + 100 * ms);

    const std::vector<Holder> underWay{{3, "10.0.0.3", rankOf(0), 0, Admission::underWay, false},
                                       {5, "10.0.0.5", rankOf(9), 0, Admission::awaitingRequest, true}};
    EXPECT_EQ(
        QUICNativeListenerCapacity::slotToTakeOver(underWay, {"10.0.0.9", rankOf(0)}, true, 600 * second),
        std::nullopt)
        << "an admission under way, and a slot already spoken for, are never taken over";
    EXPECT_EQ(
        QUICNativeListenerCapacity::slotToTakeOver(underWay, {"10.0.0.5", rankOf(0)}, true, 600 * second),
        std::nullopt)
        << "nor by a newer attempt from the address of the one that is leaving";
    EXPECT_EQ(QUICNativeListenerCapacity::nextTakeoverTime(underWay, {"10.0.0.9", rankOf(0)}), std::nullopt);
    EXPECT_EQ(QUICNativeListenerCapacity::earliestTakeoverTime(underWay), std::nullopt);
}

TEST(QUICNativeListenerCapacityTest, AHolderOnALongPathHasTimeForItsRequestToBeSentAgain) {
    using Admission = QUICNativeListenerCapacity::Admission;
    using namespace std::chrono_literals;
    constexpr std::uint64_t ms = 1'000'000;
    // Holders that took their slots at 10 s and whose requests are not in: one 800 ms of round trip
    // away, one beyond any grace.
    const auto holderOn = [](std::chrono::nanoseconds roundTrip) {
        Holder holder{1, "10.0.0.1", rankOf(1), 10 * second, Admission::awaitingRequest, false};
        holder.roundTrip = roundTrip;
        return std::vector<Holder>{holder};
    };
    struct Case {
        const char* name;
        std::chrono::nanoseconds roundTrip;
        std::uint8_t newcomerRank;
        std::uint64_t takenOverAt;
    };
    const Case cases[] = {
        {"a newcomer standing better: half a second, whatever the path", 800ms, 0, 10 * second + 500 * ms},
        {"one standing as well: four round trips and a tenth of a second", 800ms, 1, 13 * second + 300 * ms},
        {"one standing worse: the same grace, longer than its two seconds", 800ms, 2, 13 * second + 300 * ms},
        {"on a short path, half a second", 10ms, 1, 10 * second + 500 * ms},
        {"on a short path, a newcomer standing better: once its grace is past", 10ms, 0,
         10 * second + 140 * ms},
        {"on a short path, a newcomer standing worse waits two seconds", 10ms, 2, 12 * second},
        {"a faked path buys four seconds at most", 10s, 1, 14 * second},
    };
    for (const auto& c : cases) {
        const auto holders = holderOn(c.roundTrip);
        const QUICNativeListenerCapacity::Newcomer newcomer{"10.0.0.9", rankOf(c.newcomerRank)};
        EXPECT_EQ(QUICNativeListenerCapacity::nextTakeoverTime(holders, newcomer), c.takenOverAt) << c.name;
        EXPECT_EQ(QUICNativeListenerCapacity::slotToTakeOver(holders, newcomer, true, c.takenOverAt - 1),
                  std::nullopt)
            << c.name;
        EXPECT_EQ(QUICNativeListenerCapacity::slotToTakeOver(holders, newcomer, true, c.takenOverAt), 1u)
            << c.name;
    }
}

TEST(QUICNativeListenerCapacityTest, ReservationsAndTransfers) {
    QUICNativeListenerCapacity capacity;
    const auto first = capacity.reserve();
    ASSERT_TRUE(first);
    const auto transferred = capacity.transfer(*first);
    ASSERT_TRUE(transferred);
    EXPECT_NE(*transferred, *first);
    capacity.release(*first);
    EXPECT_EQ(capacity.reservedCount(), 1u) << "the old holder's release is ignored";
    EXPECT_FALSE(capacity.transfer(*first));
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
        // Connections whose client vanished end at their ready deadline.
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
};

TEST_F(ListenerSlotFixture, HandshakesThatNeverFinishLeaveRoomForAClient) {
    for (int i = 11; i <= 14; ++i) {
        sendFirstInitialOnly("127.0.0." + std::to_string(i));
    }
    // The idle listener took the first at once; the others were asked for their address first, and
    // never came back.
    ASSERT_TRUE(runUntil(context, [&] { return host->listener->statistics().retriesSent == 3; }));
    EXPECT_EQ(host->listener->connectionCount(), 1u);

    auto client = connectFrom("127.0.0.20");
    ASSERT_TRUE(settles(client));
    ASSERT_EQ(client->state().kind, Kind::ready);
    EXPECT_EQ(admit(client), host->replyBytes);
    EXPECT_EQ(host->connections.size(), 1u);
    EXPECT_TRUE(host->ended.empty()) << "the unfinished handshake never held a slot";
}

TEST_F(ListenerSlotFixture, CapacityOfFourHoldsAndAFifthConnectionWaitsForASlot) {
    for (int i = 11; i <= 14; ++i) {
        auto held = connectFrom("127.0.0." + std::to_string(i));
        ASSERT_TRUE(settles(held));
    }
    ASSERT_TRUE(runUntil(context, [&] { return host->connections.size() == 4; }));
    // The fifth finishes its handshake and waits, without a body, while the four are fresh.
    auto fifth = connectFrom("127.0.0.15");
    ASSERT_TRUE(settles(fifth));
    EXPECT_FALSE(runUntil(
        context, [&] { return host->connections.size() > 4; }, 200ms));
    EXPECT_TRUE(host->ended.empty());

    // One connection ends; the waiting one is served.
    clients[0]->cancel();
    ASSERT_TRUE(runUntil(context, [&] { return host->ended.size() == 1 && host->connections.size() == 5; }));
    EXPECT_EQ(host->connections[4]->remoteHost(), std::optional<std::string>("127.0.0.15"));
    EXPECT_FALSE(fifth->isTerminal());
}

TEST_F(ListenerSlotFixture, ANewerConnectionFromASilentHoldersAddressTakesItsSlotAtOnce) {
    auto first = connectFrom("127.0.0.11");
    ASSERT_TRUE(settles(first));
    ASSERT_TRUE(runUntil(context, [&] { return host->connections.size() == 1; }));
    // Its own address comes again before it sent its request (a client that started over): the
    // newer one takes its place, whatever the room left, so one address never waits twice.
    auto second = connectFrom("127.0.0.11");
    ASSERT_TRUE(settles(second));
    ASSERT_TRUE(runUntil(context, [&] { return host->ended.size() == 1 && host->connections.size() == 2; }));
    EXPECT_EQ(host->ended[0], host->connections[0]);
    EXPECT_EQ(host->ended[0]->state()->terminalError(), Code::cancelled);
    EXPECT_EQ(admit(second), host->replyBytes);
}

TEST_F(ListenerSlotFixture, ConnectionsThatNeverOpenTheAdmissionStreamGiveWayAfterHalfASecond) {
    for (int i = 11; i <= 14; ++i) {
        auto silent = connectFrom("127.0.0." + std::to_string(i));
        ASSERT_TRUE(settles(silent));
        ASSERT_EQ(silent->state().kind, Kind::ready);
    }
    ASSERT_TRUE(runUntil(context, [&] { return host->connections.size() == 4; }));

    // All four slots held for less than half a second: a newcomer finishes its handshake and waits
    // for a slot, its request unread.
    host->advance(400ms);
    auto client = connectFrom("127.0.0.20");
    ASSERT_TRUE(settles(client));
    ASSERT_EQ(client->state().kind, Kind::ready);
    auto exchange = beginAdmission(client);
    EXPECT_FALSE(runUntil(
        context, [&] { return exchange->done; }, 100ms));
    EXPECT_EQ(host->connections.size(), 4u);

    // Half a second without a sign of admission: one of the four gives its slot to the newcomer.
    host->advance(100ms);
    ASSERT_TRUE(runUntil(context, [&] { return exchange->done; }));
    EXPECT_EQ(exchange->value, host->replyBytes);
    ASSERT_EQ(host->ended.size(), 1u);
    EXPECT_EQ(host->ended[0]->state()->terminalError(), Code::deadlineExceeded);
    for (const auto& connection : host->connections) {
        if (connection != host->ended[0]) {
            EXPECT_FALSE(connection->state()->terminalError()) << connection->remoteHost().value_or("");
        }
    }
}

TEST_F(ListenerSlotFixture, ANewerAttemptFromAnAddressReplacesItsStalledHandshake) {
    sendFirstInitialOnly("127.0.0.11");
    ASSERT_TRUE(runUntil(context, [&] { return host->listener->connectionCount() == 1; }));
    host->advance(500ms);
    auto client = connectFrom("127.0.0.11");
    ASSERT_TRUE(settles(client));
    ASSERT_EQ(client->state().kind, Kind::ready);
    EXPECT_EQ(host->listener->statistics().retriesSent, 1u);
    EXPECT_EQ(admit(client), host->replyBytes);
    // The stalled handshake is gone; it never had a slot, so the host heard of no connection of it.
    ASSERT_TRUE(runUntil(context, [&] { return host->listener->connectionCount() == 1; }));
    EXPECT_EQ(host->connections.size(), 1u);
    EXPECT_TRUE(host->ended.empty());
}

}  // namespace
}  // namespace kestrand
