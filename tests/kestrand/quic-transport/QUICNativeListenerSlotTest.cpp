// The direct listener's four slots against clients that take one and never use it: over real QUIC on
// loopback, every client from its own 127.0.0.x address, time on the manual clock.
#include <gtest/gtest.h>

#include <map>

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

TEST(QUICNativeListenerCapacityTest, WhichSlotANewcomerTakesOver) {
    // Four holders reserved at 10 s: A's handshake is unfinished, B waits for its admission answer,
    // C and D were answered.
    const std::vector<Holder> holders{
        {1, "10.0.0.1", 10 * second, false, false},
        {2, "10.0.0.2", 11 * second, true, false},
        {3, "10.0.0.3", 9 * second, true, true},
        {4, "10.0.0.4", 8 * second, true, true},
    };
    struct Case {
        const char* name;
        std::string source;
        bool full;
        std::uint64_t now;
        std::optional<std::uint64_t> slot;
    };
    const std::uint64_t halfSecond = second / 2;
    const Case cases[] = {
        {"its own handshake unfinished for half a second, full", "10.0.0.1", true, 10 * second + halfSecond,
         1},
        {"its own handshake unfinished for half a second, room left", "10.0.0.1", false,
         10 * second + halfSecond, 1},
        {"its own handshake, just begun, room left", "10.0.0.1", false, 10 * second + halfSecond - 1,
         std::nullopt},
        {"its own handshake, just begun, full", "10.0.0.1", true, 10 * second + halfSecond - 1, std::nullopt},
        {"room left", "10.0.0.9", false, 20 * second, std::nullopt},
        {"nobody has waited long enough", "10.0.0.9", true, 12 * second - 1, std::nullopt},
        {"the one waiting longest, at exactly the limit", "10.0.0.9", true, 12 * second, 1},
        {"its source already waits for an answer", "10.0.0.2", true, 20 * second, std::nullopt},
        {"a clock that went back", "10.0.0.9", true, 5 * second, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QUICNativeListenerCapacity::slotToTakeOver(holders, c.source, c.full, c.now), c.slot)
            << c.name;
    }
    const std::vector<Holder> answered{{3, "10.0.0.3", 0, true, true}, {4, "10.0.0.4", 0, true, true}};
    EXPECT_EQ(QUICNativeListenerCapacity::slotToTakeOver(answered, "10.0.0.9", true, 60 * second),
              std::nullopt)
        << "answered connections keep their slots";
    const std::vector<Holder> stalled{{5, "10.0.0.5", 3 * second, true, false},
                                      {6, "10.0.0.6", 1 * second, false, false}};
    EXPECT_EQ(QUICNativeListenerCapacity::slotToTakeOver(stalled, "10.0.0.9", true, 4 * second), 6u)
        << "the longest wait goes first, handshake finished or not";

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

    // The admission exchange on the client's first stream: the host's reply.
    std::vector<std::uint8_t> admit(const std::shared_ptr<platform::QuicConnection>& client) {
        auto exchange =
            launch(context,
                   [](std::shared_ptr<platform::QuicConnection> client,
                      std::vector<std::uint8_t> record) -> asio::awaitable<std::vector<std::uint8_t>> {
                       auto stream = co_await openAndSend(client, true, std::move(record), false);
                       co_return co_await platform::testing::readAll(stream);
                   }(client, admissionRecord(uuidOf(0x61), {1, 2, 3, 4})));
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
    EXPECT_TRUE(host->ended.empty()) << "with room left, the first one keeps its slot";
}

TEST_F(ListenerSlotFixture, ConnectionsThatNeverOpenTheAdmissionStreamGiveWayAfterTwoSeconds) {
    for (int i = 11; i <= 14; ++i) {
        auto silent = connectFrom("127.0.0." + std::to_string(i));
        ASSERT_TRUE(settles(silent));
        ASSERT_EQ(silent->state().kind, Kind::ready);
    }
    ASSERT_TRUE(runUntil(context, [&] { return host->connections.size() == 4; }));

    // All four slots are held for less than two seconds: a newcomer is refused, as before.
    host->advance(1s);
    auto early = connectFrom("127.0.0.20");
    ASSERT_TRUE(settles(early));
    EXPECT_EQ(early->state().kind, Kind::failed);
    ASSERT_TRUE(early->state().error);
    EXPECT_TRUE(early->state().error->isPosix(ECONNREFUSED)) << early->state().error->what();

    // Two seconds without their admission: the one held longest goes to the next client.
    host->advance(1s);
    auto client = connectFrom("127.0.0.20");
    ASSERT_TRUE(settles(client));
    ASSERT_EQ(client->state().kind, Kind::ready);
    EXPECT_EQ(admit(client), host->replyBytes);
    // The host serves connections in the order their handshakes finish, which need not be the
    // order they came in: find each by its source.
    for (const auto& connection : host->connections) {
        const auto source = connection->remoteHost().value_or("");
        if (source == "127.0.0.11") {
            EXPECT_EQ(connection->state()->terminalError(), Code::deadlineExceeded);
        } else if (source != "127.0.0.20") {
            EXPECT_FALSE(connection->state()->terminalError()) << source;
        }
    }
    EXPECT_TRUE(runUntil(context, [&] { return clients[0]->isTerminal(); }));
}

TEST_F(ListenerSlotFixture, ANewerAttemptFromAnAddressReplacesItsStalledHandshake) {
    sendFirstInitialOnly("127.0.0.11");
    ASSERT_TRUE(runUntil(context, [&] { return host->listener->connectionCount() == 1; }));
    host->advance(500ms);
    auto client = connectFrom("127.0.0.11");
    ASSERT_TRUE(settles(client));
    ASSERT_EQ(client->state().kind, Kind::ready);
    EXPECT_EQ(host->listener->statistics().retriesSent, 1u);
    ASSERT_TRUE(runUntil(context, [&] { return host->ended.size() == 1 && host->connections.size() == 1; }));
    EXPECT_EQ(host->ended[0]->state()->terminalError(), Code::cancelled);
    EXPECT_FALSE(host->connections[0]->state()->terminalError());
    EXPECT_EQ(admit(client), host->replyBytes);
}

// A minute of attackers on the manual clock: four addresses that reconnect as soon as their silent
// connection ends, and a first Initial from a fresh address every half second. A client that comes
// every two seconds (and tries again each half second while refused) is admitted every time, within
// the two seconds a stalled slot is kept.
TEST_F(ListenerSlotFixture, AMinuteOfStallsNeverKeepsAClientOut) {
    std::map<int, std::shared_ptr<platform::QuicConnection>> attackers;
    std::shared_ptr<platform::QuicConnection> client;
    std::optional<int> attemptStartedAt;
    int rounds = 0;
    int admissions = 0;
    int longestWaitTicks = 0;
    for (int tick = 0; tick < 120; ++tick) {
        for (int i = 11; i <= 14; ++i) {
            auto& attacker = attackers[i];
            if (!attacker || attacker->isTerminal()) {
                attacker = connectFrom("127.0.0." + std::to_string(i));
            }
        }
        sendFirstInitialOnly("127.0.1." + std::to_string(tick % 250 + 1));
        if (!attemptStartedAt && tick % 4 == 0) {
            attemptStartedAt = tick;
            ++rounds;
        }
        if (attemptStartedAt) {
            client = connectFrom("127.0.0.20");
            ASSERT_TRUE(settles(client)) << "tick " << tick;
            if (client->state().kind == Kind::ready) {
                ASSERT_EQ(admit(client), host->replyBytes) << "tick " << tick;
                client->cancel();
                ++admissions;
                longestWaitTicks = std::max(longestWaitTicks, tick - *attemptStartedAt);
                attemptStartedAt.reset();
            }
        }
        host->advance(500ms);
    }
    // Every round that began was admitted, but the last one may still be under way.
    EXPECT_EQ(admissions + (attemptStartedAt ? 1 : 0), rounds);
    if (attemptStartedAt) {
        EXPECT_GE(*attemptStartedAt, 120 - 5);
    }
    EXPECT_GE(rounds, 20);
    EXPECT_LE(longestWaitTicks, 5) << "half-second ticks a client waited at most";
}

}  // namespace
}  // namespace kestrand
