#include <gtest/gtest.h>

#include <algorithm>

#include "tests/platform/quic/QuicTestSupport.hpp"

namespace platform {
namespace {

using namespace platform::testing;

TEST(QuicDatagramTest, FrameSizeFitComputesTheLargestPayload) {
    struct Case {
        std::uint64_t limit;
        std::size_t payload;
    };
    // 1 type byte + a 1-byte length up to 63, a 2-byte length up to 16383.
    for (const auto& c : {Case{0, 0}, Case{2, 0}, Case{3, 1}, Case{65, 63}, Case{66, 63}, Case{67, 64},
                          Case{1200, 1197}, Case{65535, 65530}}) {
        EXPECT_EQ(fitDatagramPayload(c.limit), c.payload) << c.limit;
    }
}

TEST(QuicDatagramTest, ExactMaximumGoesBothWaysAndOneByteMoreIsRefused) {
    LoopbackPair pair;
    pair.establish();
    for (const auto& [sender, receiver] :
         {std::pair{pair.client, pair.server}, std::pair{pair.server, pair.client}}) {
        auto ready = spawn(pair.context, sender->datagrams().establishmentReport());
        ASSERT_TRUE(runUntil(pair.context, [&] { return ready->done; }));
        ASSERT_TRUE(ready->value);
        auto& flow = sender->datagrams();
        EXPECT_EQ(flow.state(), DatagramFlow::State::ready);
        EXPECT_EQ(flow.usableDatagramFrameSize(), 1197u);  // the peer's 1,200-byte frame limit
        const std::size_t maximum = flow.maximumPayloadSize();
        EXPECT_EQ(maximum, std::min(flow.usableDatagramFrameSize(), flow.maximumDatagramSize()));
        ASSERT_GT(maximum, 1000u);

        auto received = spawn(pair.context, receiver->datagrams().receive());
        auto sent = spawn(pair.context, flow.send(pattern(maximum)));
        ASSERT_TRUE(runUntil(pair.context, [&] { return received->done && sent->done; }));
        ASSERT_TRUE(sent->value) << (sent->netError ? sent->netError->what() : "");
        ASSERT_TRUE(received->value);
        EXPECT_TRUE(*received->value == pattern(maximum));

        // Path MTU discovery may grow the limit while a spawned send waits to start, so the size
        // is read in the same step that sends.
        auto tooBig = spawn(pair.context, [](DatagramFlow& f) -> asio::awaitable<void> {
            co_await f.send(pattern(f.maximumPayloadSize() + 1));
        }(flow));
        ASSERT_TRUE(runUntil(pair.context, [&] { return tooBig->done; }));
        ASSERT_TRUE(tooBig->netError);
        EXPECT_TRUE(tooBig->netError->isPosix(EMSGSIZE));
    }
}

TEST(QuicDatagramTest, ManyDatagramsArriveInOrderOnLoopback) {
    LoopbackPair pair;
    pair.establish();
    constexpr int count = 200;
    auto receiver = spawn(pair.context, [](std::shared_ptr<QuicConnection> c) -> asio::awaitable<int> {
        int seen = 0;
        while (seen < count) {
            auto d = co_await c->datagrams().receive();
            if (d.size() != 100 || d[0] != static_cast<std::uint8_t>(seen)) {
                co_return -1;
            }
            ++seen;
        }
        co_return seen;
    }(pair.server));
    auto sender = spawn(pair.context, [](std::shared_ptr<QuicConnection> c) -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
            co_await c->datagrams().send(std::vector<std::uint8_t>(100, static_cast<std::uint8_t>(i)));
        }
    }(pair.client));
    ASSERT_TRUE(runUntil(pair.context, [&] { return receiver->done && sender->done; }));
    EXPECT_EQ(receiver->value, count);
}

// Full-size datagrams as fast as congestion control lets them go: they leave in batches (and as
// segmented messages) and some may be lost on the way, but none overtakes another.
TEST(QuicDatagramTest, BatchedFullSizeDatagramsKeepTheirOrder) {
    LoopbackPair pair;
    pair.establish();
    constexpr int count = 3000;
    std::vector<int> received;
    Task<void> reading = Task<void>::start(
        pair.context, [](std::shared_ptr<QuicConnection> c, std::vector<int>& out) -> asio::awaitable<void> {
            for (;;) {
                auto d = co_await c->datagrams().receive();
                out.push_back(d[0] << 8 | d[1]);
            }
        }(pair.server, received));
    auto sender = spawn(pair.context, [](std::shared_ptr<QuicConnection> c) -> asio::awaitable<void> {
        co_await c->datagrams().establishmentReport();
        const auto size = c->datagrams().maximumPayloadSize();
        for (int i = 0; i < count; ++i) {
            std::vector<std::uint8_t> bytes(size, 0x5C);
            bytes[0] = static_cast<std::uint8_t>(i >> 8);
            bytes[1] = static_cast<std::uint8_t>(i);
            co_await c->datagrams().send(std::move(bytes));
        }
    }(pair.client));
    ASSERT_TRUE(runUntil(pair.context, [&] { return sender->done; }));
    EXPECT_TRUE(sender->value);
    // The last ones may still be on their way (or lost).
    runUntil(
        pair.context, [&] { return !received.empty() && received.back() == count - 1; },
        std::chrono::milliseconds(300));
    reading.cancel();
    ASSERT_FALSE(received.empty());
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
    EXPECT_EQ(std::adjacent_find(received.begin(), received.end()), received.end())
        << "a datagram came twice";
}

TEST(QuicDatagramTest, PeerThatAllowsNoDatagramsLeavesTheFlowFailed) {
    LoopbackPair pair;
    auto serverOptions = testOptions();
    serverOptions.maxDatagramFrameSize = 0;
    pair.establish(serverOptions);
    auto report = spawn(pair.context, pair.client->datagrams().establishmentReport());
    ASSERT_TRUE(runUntil(pair.context, [&] { return report->done; }));
    EXPECT_EQ(pair.client->datagrams().state(), DatagramFlow::State::failed);
    EXPECT_TRUE(report->netError);
    EXPECT_EQ(pair.client->datagrams().maximumPayloadSize(), 0u);
}

TEST(QuicDatagramTest, CancellingATaskThatWaitsForADatagramEndsItAtOnce) {
    LoopbackPair pair;
    pair.establish();
    Task<void> task;
    auto waiting = spawn(pair.context, pair.server->datagrams().receive(), &task);
    runUntil(
        pair.context, [] { return false; }, std::chrono::milliseconds(10));
    task.cancel();
    ASSERT_TRUE(runUntil(
        pair.context, [&] { return waiting->done; }, std::chrono::milliseconds(300)));
    ASSERT_TRUE(waiting->systemError);
    EXPECT_TRUE(olvista::isCancellation(*waiting->systemError));
    // The next datagram goes to the next reader, not to the cancelled one.
    auto next = spawn(pair.context, pair.server->datagrams().receive());
    auto sent = spawn(pair.context, pair.client->datagrams().send(pattern(5)));
    ASSERT_TRUE(runUntil(pair.context, [&] { return next->done; }));
    EXPECT_TRUE(next->value);
}

// A send that congestion control holds back waits in the connection's queue; cancelled there, its
// datagram never reaches the peer, and the datagrams after it still do.
TEST(QuicDatagramTest, CancelledSendIsWithdrawnBeforeItIsSent) {
    LoopbackPair pair;
    pair.establish();
    auto ready = spawn(pair.context, pair.client->datagrams().establishmentReport());
    ASSERT_TRUE(runUntil(pair.context, [&] { return ready->done; }));
    // Received datagrams carry their index in the first two bytes.
    std::vector<int> received;
    Task<void> reading = Task<void>::start(
        pair.context, [](std::shared_ptr<QuicConnection> c, std::vector<int>& out) -> asio::awaitable<void> {
            for (;;) {
                auto d = co_await c->datagrams().receive();
                out.push_back(d[0] << 8 | d[1]);
            }
        }(pair.server, received));
    // Sends until the congestion window is full: the send that then has to wait is the one cancelled,
    // before the peer's acknowledgments could let it go.
    int taken = 0;
    Task<void> task;
    auto withdrawn = spawn(
        pair.context,
        [](std::shared_ptr<QuicConnection> c, int& count) -> asio::awaitable<void> {
            const auto size = c->datagrams().maximumPayloadSize();
            for (;; ++count) {
                std::vector<std::uint8_t> bytes(size, 0x11);
                bytes[0] = static_cast<std::uint8_t>(count >> 8);
                bytes[1] = static_cast<std::uint8_t>(count);
                co_await c->datagrams().send(std::move(bytes));
            }
        }(pair.client, taken),
        &task);
    // The loop only leaves the executor inside a send that has to wait, and `taken` grows only when it
    // comes back: the first time it is seen above zero, the loop is waiting on a datagram not yet taken.
    // (Cancelling before the loop ran would withdraw the very first send whenever pacing held it.)
    ASSERT_TRUE(runUntil(pair.context, [&] { return taken > 0 || withdrawn->done; }));
    task.cancel();
    ASSERT_TRUE(runUntil(pair.context, [&] { return withdrawn->done; }));
    ASSERT_TRUE(withdrawn->systemError);
    EXPECT_TRUE(olvista::isCancellation(*withdrawn->systemError));
    ASSERT_GT(taken, 0);
    ASSERT_LT(taken, 1000) << "congestion control never held a datagram back";

    std::vector<std::uint8_t> last(8, 0x22);
    last[0] = 0x7F;
    last[1] = 0xFF;
    auto sent = spawn(pair.context, pair.client->datagrams().send(last));
    ASSERT_TRUE(
        runUntil(pair.context, [&] { return sent->done && !received.empty() && received.back() == 0x7FFF; }));
    reading.cancel();
    // Every datagram taken before the cancellation, in order, then the last one; never the withdrawn.
    std::vector<int> expected;
    for (int i = 0; i < taken; ++i) {
        expected.push_back(i);
    }
    expected.push_back(0x7FFF);
    EXPECT_EQ(received, expected);
}

}  // namespace
}  // namespace platform
