/*
 * Checks how QUIC connections end with time, silence and local cancellation: an idle timeout
 * closing both ends, client keep-alives holding an idle connection open, a vanished peer failing
 * every pending server operation with ETIMEDOUT, and a local cancel ending the inbound streams in
 * order. Each test sets up a LoopbackPair and turns its io_context with runUntil, mostly with a
 * time limit.
 */
#include <gtest/gtest.h>

#include "tests/platform/quic/QuicTestSupport.hpp"

namespace platform {
namespace {

using namespace platform::testing;
using namespace std::chrono_literals;
using Kind = QuicConnection::State::Kind;

TEST(QuicLifetimeTest, IdleTimeoutClosesASilentConnectionOnBothEnds) {
    LoopbackPair pair;
    auto options = testOptions();
    options.idleTimeout = 300ms;
    pair.establish(options, options);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil(
        pair.context, [&] { return pair.client->isTerminal() && pair.server->isTerminal(); }, 3s));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound checks that neither end closed well before the 300 ms idle timeout, allowing
    // 50 ms short of it.
    EXPECT_GE(elapsed, 250ms);
    for (const auto& end : {pair.client, pair.server}) {
        EXPECT_EQ(end->state().kind, Kind::failed);
        EXPECT_TRUE(end->state().error->isPosix(ETIMEDOUT)) << end->state().error->what();
    }
}

TEST(QuicLifetimeTest, KeepAliveKeepsAnIdleConnectionOpen) {
    LoopbackPair pair;
    auto options = testOptions();
    options.idleTimeout = 300ms;
    auto clientOptions = options;
    // Only the client sends keep-alives, several within each 300 ms idle period, and that must be
    // enough for both ends.
    clientOptions.keepAlive = 80ms;
    pair.establish(options, clientOptions);
    runUntil(
        pair.context, [&] { return pair.client->isTerminal() || pair.server->isTerminal(); }, 1'000ms);
    EXPECT_EQ(pair.client->state().kind, Kind::ready);
    EXPECT_EQ(pair.server->state().kind, Kind::ready);
}

TEST(QuicLifetimeTest, VanishedPeerFailsEveryPendingOperationWithinTheIdleTimeout) {
    LoopbackPair pair;
    auto options = testOptions();
    options.idleTimeout = 400ms;
    pair.establish(options, options);
    // The server waits on a stream mid-transfer, for a new stream and for a datagram.
    auto opened = spawn(pair.context, pair.client->openStream(true));
    ASSERT_TRUE(runUntil(pair.context, [&] { return opened->done; }));
    auto partial = spawn(pair.context, (*opened->value)->send(pattern(10), false));
    auto accepted = spawn(pair.context, pair.server->acceptStream());
    ASSERT_TRUE(runUntil(pair.context, [&] { return partial->done && accepted->done; }));
    auto serverStream = *accepted->value;
    auto receive = spawn(pair.context, serverStream->receive(11, 100));  // waits for more than it has
    auto nextStream = spawn(pair.context, pair.server->acceptStream());
    auto datagram = spawn(pair.context, pair.server->datagrams().receive());
    auto send = spawn(pair.context, serverStream->send(pattern(500'000), false));  // blocks on the window
    runUntil(
        pair.context, [] { return false; }, 20ms);

    // The client disappears: its socket closes and nothing more is sent.
    opened->value->reset();
    pair.client.reset();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil(
        pair.context, [&] { return receive->done && nextStream->done && datagram->done && send->done; }, 3s));
    // The 1.5 s bound lies above the 400 ms idle timeout and well inside the loop's 3 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1'500ms);
    for (const auto* error :
         {&receive->netError, &nextStream->netError, &datagram->netError, &send->netError}) {
        ASSERT_TRUE(*error);
        EXPECT_TRUE((*error)->isPosix(ETIMEDOUT)) << (*error)->what();
    }
    EXPECT_EQ(pair.server->state().kind, Kind::failed);
}

TEST(QuicLifetimeTest, LocalCancelEndsInboundStreamsInOrderAndFailsOtherWaits) {
    LoopbackPair pair;
    pair.establish();
    auto accept = spawn(pair.context, pair.client->acceptStream());
    auto datagram = spawn(pair.context, pair.client->datagrams().receive());
    runUntil(
        pair.context, [] { return false; }, 10ms);
    pair.client->cancel();
    ASSERT_TRUE(runUntil(pair.context, [&] { return accept->done && datagram->done; }));
    ASSERT_TRUE(accept->value);
    EXPECT_EQ(*accept->value, nullptr);  // the orderly end of the inbound streams
    ASSERT_TRUE(datagram->netError);
    EXPECT_TRUE(datagram->netError->isPosix(ECANCELED));
    // Opening a stream after the cancel fails with ECANCELED.
    auto open = spawn(pair.context, pair.client->openStream(true));
    ASSERT_TRUE(runUntil(pair.context, [&] { return open->done; }));
    ASSERT_TRUE(open->netError);
    EXPECT_TRUE(open->netError->isPosix(ECANCELED));
}

}  // namespace
}  // namespace platform
