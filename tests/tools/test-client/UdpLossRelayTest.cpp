/*
 * Tests a UDP relay that sits between a client and a host, and a burst loss model that decides
 * which datagrams it drops. The model test draws many decisions and checks the share of drops, the
 * mean burst length and that equal seeds repeat. The relay tests use NumberedEnd sockets, which
 * send one-byte numbered datagrams and record when and from where each one arrives. The client
 * always sends first, so the relay learns its client; the host then answers to the relay address
 * it saw. The last test runs a full TestHost and TestClient session through a lossy relay and
 * checks every decoded picture.
 */
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <map>

#include "tests/tools/test-client/TestHost.hpp"
#include "tools/test-client/UdpLossRelay.hpp"

namespace testclient::testing {
namespace {

using platform::testing::runUntil;
using platform::testing::spawn;

// Two models with seed 42 must agree on all 400000 draws. The drop share must fall within 10% of
// lossRate, and dropped/bursts within 10% of meanBurst. For 0.02 and 4 that means about 8000 drops
// in about 2000 bursts.
TEST(BurstLossModelTest, DropsTheAskedShareInBurstsAndRepeatsForASeed) {
    struct Case {
        double lossRate;
        double meanBurst;
    };
    for (const Case c : {Case{0.02, 1}, Case{0.02, 4}, Case{0.1, 2.5}}) {
        BurstLossModel model(42, c.lossRate, c.meanBurst);
        BurstLossModel again(42, c.lossRate, c.meanBurst);
        int dropped = 0;
        int bursts = 0;
        bool previous = false;
        bool repeats = true;
        constexpr int count = 400'000;
        for (int index = 0; index < count; ++index) {
            const bool drops = model.dropsNext();
            repeats = repeats && drops == again.dropsNext();
            dropped += drops ? 1 : 0;
            // A burst starts at each drop whose previous draw kept the datagram.
            bursts += drops && !previous ? 1 : 0;
            previous = drops;
        }
        EXPECT_TRUE(repeats);
        EXPECT_NEAR(static_cast<double>(dropped) / count, c.lossRate, c.lossRate * 0.1) << c.meanBurst;
        EXPECT_NEAR(static_cast<double>(dropped) / bursts, c.meanBurst, c.meanBurst * 0.1) << c.lossRate;
    }
    // A zero loss rate drops nothing. A rate of 1, a negative rate or a mean burst below 1 throws
    // invalid_argument from the constructor.
    EXPECT_FALSE(BurstLossModel(1, 0, 1).dropsNext());
    EXPECT_THROW(BurstLossModel(1, 1, 2), std::invalid_argument);
    EXPECT_THROW(BurstLossModel(1, -0.1, 2), std::invalid_argument);
    EXPECT_THROW(BurstLossModel(1, 0.1, 0.5), std::invalid_argument);
}

// A plain UDP end that notes when each numbered datagram arrives.
struct NumberedEnd {
    using Clock = std::chrono::steady_clock;

    // Port 0 lets the system pick a free port; the relay and peers learn it through
    // socket.local_endpoint().
    explicit NumberedEnd(asio::io_context& context, const char* address = "127.0.0.1")
        : socket(context, asio::ip::udp::endpoint(asio::ip::make_address(address), 0)) {
        receive();
    }
    void receive() {
        socket.async_receive_from(asio::buffer(buffer), sender,
                                  [this](const asio::error_code& error, std::size_t) {
                                      // On an error, for example when the socket closes, the
                                      // handler returns without re-arming, so receiving stops for
                                      // good.
                                      if (error) {
                                          return;
                                      }
                                      // Only the first byte is kept, and it is the datagram's
                                      // number; buffer and sender are shared, so they are copied
                                      // out before the next receive reuses them.
                                      arrivals.emplace_back(buffer[0], Clock::now());
                                      senders.push_back(sender);
                                      receive();
                                  });
    }
    // The send time is noted before the blocking send_to, so arrival minus sentAt can only
    // overstate the delay the relay added.
    void send(std::uint8_t number, const asio::ip::udp::endpoint& to) {
        sentAt[number] = Clock::now();
        socket.send_to(asio::buffer(&number, 1), to);
    }

    asio::ip::udp::socket socket;
    std::array<std::uint8_t, 2048> buffer{};
    asio::ip::udp::endpoint sender;
    std::vector<std::pair<std::uint8_t, Clock::time_point>> arrivals;
    std::vector<asio::ip::udp::endpoint> senders;
    // Keyed by number, so sending a number twice keeps only the later time.
    std::map<std::uint8_t, Clock::time_point> sentAt;
};

// Forty datagrams go each way with 120 ms of delay towards the host and 60 ms towards the client.
// Each direction must keep the order (index equals number) and deliver no datagram sooner than its
// delay after it was sent.
TEST(UdpLossRelayTest, DelaysEachDirectionInOrderAndNeverEarly) {
    asio::io_context context;
    NumberedEnd host(context);
    NumberedEnd client(context);
    UdpLossRelay::Options options;
    options.delayTowardsHost = std::chrono::milliseconds(120);
    options.delayTowardsClient = std::chrono::milliseconds(60);
    options.hostSideAddress = asio::ip::make_address("127.0.0.9");
    auto relay =
        UdpLossRelay::start(context.get_executor(), host.socket.local_endpoint(), std::move(options));

    constexpr std::uint8_t count = 40;
    for (std::uint8_t number = 0; number < count; ++number) {
        client.send(number, relay->endpoint());
    }
    ASSERT_TRUE(runUntil(context, [&] { return host.arrivals.size() == count; }));
    for (std::uint8_t number = 0; number < count; ++number) {
        // The first sender the host saw is the relay's host-side endpoint, which the relay maps
        // back to the client.
        host.send(number, host.senders.front());
    }
    ASSERT_TRUE(runUntil(context, [&] { return client.arrivals.size() == count; }));

    struct Direction {
        const char* name;
        NumberedEnd* from;
        NumberedEnd* to;
        std::chrono::milliseconds delay;
    };
    for (const auto& d : {Direction{"towards the host", &client, &host, std::chrono::milliseconds(120)},
                          Direction{"towards the client", &host, &client, std::chrono::milliseconds(60)}}) {
        for (std::size_t index = 0; index < count; ++index) {
            const auto [number, arrival] = d.to->arrivals[index];
            EXPECT_EQ(number, index) << d.name;
            EXPECT_GE(arrival - d.from->sentAt.at(number), d.delay) << d.name << ", datagram " << index;
        }
    }
    // The host sees the client at the address asked for.
    EXPECT_EQ(host.senders.front().address(), asio::ip::make_address("127.0.0.9"));
    // Both counters equal count, so no datagram was dropped or counted twice in either direction.
    EXPECT_EQ(relay->statistics().forwardedToHost, count);
    EXPECT_EQ(relay->statistics().forwardedToClient, count);
    relay->stop();
}

// Only the host-bound direction waits 400 ms. Reply 7 must reach the client before datagram 2
// reaches the host, which holds only if the two directions are delayed independently.
TEST(UdpLossRelayTest, ADelayedDirectionDoesNotHoldUpTheOther) {
    asio::io_context context;
    NumberedEnd host(context);
    NumberedEnd client(context);
    UdpLossRelay::Options options;
    options.delayTowardsHost = std::chrono::milliseconds(400);
    auto relay =
        UdpLossRelay::start(context.get_executor(), host.socket.local_endpoint(), std::move(options));

    // The first datagram tells the relay who its client is; the second waits on the slow direction
    // while the host's answers pass the fast one.
    client.send(1, relay->endpoint());
    ASSERT_TRUE(runUntil(context, [&] { return host.arrivals.size() == 1; }));
    client.send(2, relay->endpoint());
    host.send(7, host.senders.front());
    ASSERT_TRUE(runUntil(context, [&] { return host.arrivals.size() == 2 && client.arrivals.size() == 1; }));
    EXPECT_LT(client.arrivals[0].second, host.arrivals[1].second);
    relay->stop();
}

// Frames 0..3 repeat, the first of each four a keyframe, each shown by where its square is.
asio::awaitable<void> stream(TestHost* host, std::vector<EncodedFrame> frames, int count) {
    // The 10 ms wait after each frame paces the stream, so losses fall across many frames instead
    // of one burst of packets.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int sequence = 0; sequence < count; ++sequence) {
        // Frames cycle 0..3, and the sequence becomes the timestamp, so timestamp % 4 later tells
        // which picture a decoded frame must show.
        EncodedFrame frame = frames[static_cast<std::size_t>(sequence % 4)];
        frame.presentationTimestamp = static_cast<std::uint64_t>(sequence);
        co_await host->sendFrameAsDatagrams(frame, 1, static_cast<std::uint64_t>(sequence));
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// At 8% loss in bursts averaging 3 datagrams, every frame the client does decode must show its
// square where it belongs. The client must refuse no frames, the relay must drop some datagrams,
// and more than a quarter of the 80 frames must decode.
TEST(UdpLossRelayTest, UnderBurstLossOnlyWholeFramesAreDecoded) {
    asio::io_context context;
    Pairing pairing;
    TestHost host(context, pairing);
    host.listen();
    auto relay = UdpLossRelay::start(context.get_executor(), host.endpoint(), BurstLossModel(7, 0.08, 3));

    auto connecting =
        spawn(context, TestClient::connect(context.get_executor(), relay->endpoint(), pairing.credential));
    ASSERT_TRUE(runUntil(
        context, [&] { return connecting->done; }, std::chrono::milliseconds(15'000)));
    ASSERT_TRUE(connecting->value) << connecting->otherError;
    auto client = *connecting->value;
    ASSERT_TRUE(runUntil(context, [&] { return host.established; }));

    std::vector<Bytes> sets;
    const auto frames = encodeFrames(4, sets);
    auto configuring = spawn(context, host.sendConfiguration(1, sets));
    ASSERT_TRUE(runUntil(
        context, [&] { return client->activeVideoConfiguration().has_value(); },
        std::chrono::milliseconds(15'000)));
    // The host may send frames of epoch 1 only once it holds the acknowledgment.
    ASSERT_TRUE(runUntil(
        context,
        [&] {
            // The queue is drained until the acknowledgment; other messages popped before it are
            // discarded.
            while (auto message = host.received.tryPop()) {
                if (std::holds_alternative<QUICControlMessage::VideoConfigurationAcknowledgment>(
                        message->value)) {
                    return true;
                }
            }
            return false;
        },
        std::chrono::milliseconds(15'000)));

    constexpr int count = 80;
    auto streaming = spawn(context, stream(&host, frames, count));
    ASSERT_TRUE(runUntil(
        context, [&] { return streaming->done; }, std::chrono::milliseconds(15'000)));

    int decoded = 0;
    while (auto frame = client->tryNextFrame()) {
        const int index = static_cast<int>(frame->presentationTimestamp % 4);
        const auto lumaAt = [&](int x, int y) {
            return frame->luma[static_cast<std::size_t>(y * frame->width + x)];
        };
        // For index 2 the bright pixel is at (32, 48) and the dark one at (64, 80); a damaged
        // frame would miss these values by more than 12.
        EXPECT_NEAR(lumaAt(index * 8 + 16, 48), 220, 12) << "frame " << frame->presentationTimestamp;
        EXPECT_NEAR(lumaAt(index * 8 + 48, 80), 40, 12) << "frame " << frame->presentationTimestamp;
        ++decoded;
    }
    EXPECT_GT(relay->statistics().droppedToClient, 0u);
    EXPECT_GT(decoded, count / 4);
    EXPECT_EQ(client->statistics().framesRefused, 0u);
    // The client is aborted before the relay stops, while its path through the relay is still
    // open.
    client->abort();
    relay->stop();
}

}  // namespace
}  // namespace testclient::testing
