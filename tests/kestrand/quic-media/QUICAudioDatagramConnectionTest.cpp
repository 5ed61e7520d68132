/*
 * Tests the audio datagram lane on its own, outside any media connection. The fixture builds a
 * QUICAudioDatagramConnection over a fake datagram transport and a manual clock, and run drives
 * each coroutine until the context has nothing left to do. A lane must be activated with a
 * configuration whose epoch is higher than any before it. Sends succeed only for the active epoch
 * and are cut into datagrams on the host; an undeliverable packet answers false rather than
 * failing. retire drops the active epoch and bumps the revision, and after close every later call
 * except retire fails.
 */
#include <gtest/gtest.h>

#include "kestrand/quic-media/QUICAudioDatagramConnection.hpp"
#include "olvista/quic-media/QUICAudioPacketCodec.hpp"
#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICMediaReassembler.hpp"
#include "tests/kestrand/quic-media/MediaConnectionFixture.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using Code = QUICMediaConnectionError::Code;

// Stereo linear PCM at 48 kHz; only the epoch differs between the configurations the tests
// compare.
olvista::QUICAudioConfiguration audioConfiguration(std::uint64_t epoch) {
    return olvista::QUICAudioConfiguration(epoch, olvista::SystemAudioCodec::linearPCMInt16, 48'000, 2,
                                           1'000'000'000);
}

// The payload holds 4 bytes per sample, so the default 480 samples give 1,920 bytes; the span
// starts at zero and is not silence.
olvista::QUICAudioPacket packet(const olvista::QUICAudioConfiguration& configuration,
                                std::uint32_t samples = 480) {
    auto span = olvista::QUICAudioTimelineSpan::make(configuration, 0, 0, samples, false);
    return olvista::QUICAudioPacket(span,
                                    std::vector<std::uint8_t>(static_cast<std::size_t>(samples) * 4, 0x5a));
}

struct AudioLane : ::testing::Test {
    asio::io_context context;
    fakes::ManualClock manual{1'000'000'000};
    FakeDatagramService datagrams;
    // The lane reads this flag through isCurrent, so a test can change it after the lane is made.
    bool current = true;
    std::shared_ptr<QUICAudioDatagramConnection> lane;

    void makeLane(olvista::QUICStreamOpener role = olvista::QUICStreamOpener::host) {
        // Every byte is 0x21, matching the session the reassembler in the activation test is built
        // with.
        olvista::UUID session;
        session.bytes.fill(0x21);
        QUICAudioDatagramConnection::Configuration configuration;
        configuration.sessionIdentifier = session;
        configuration.localRole = role;
        configuration.transport = datagrams.transport();
        configuration.clock = manual.clock();
        configuration.isCurrent = [this] { return current; };
        configuration.onAudio = [](olvista::QUICAudioDatagramOutput, std::uint64_t) -> asio::awaitable<void> {
            co_return;
        };
        configuration.onFailure = [](std::exception_ptr) -> asio::awaitable<void> { co_return; };
        lane = QUICAudioDatagramConnection::make(context.get_executor(), std::move(configuration));
    }

    // Launches the operation and settles the context, so the returned record is done unless the
    // operation still waits on something the test holds back.
    template <class T>
    std::shared_ptr<Launched<T>> run(asio::awaitable<T> operation) {
        auto launched = launch(context, std::move(operation));
        settle(context);
        return launched;
    }

    // Closes the lane before the context is destroyed, ending any operation a test left pending.
    void TearDown() override {
        if (lane) {
            run(lane->close());
        }
    }
};

TEST_F(AudioLane, AZeroPlayoutDelayIsRefused) {
    QUICAudioDatagramConnection::Configuration configuration;
    configuration.playoutDelayNanoseconds = 0;
    // The factory throws instead of returning a lane, and the lambda turns that into an exception
    // pointer so its code can be compared.
    EXPECT_EQ(errorCode<olvista::QUICDatagramError>([&] {
                  try {
                      QUICAudioDatagramConnection::make(context.get_executor(), configuration);
                  } catch (...) {
                      return std::current_exception();
                  }
                  return std::exception_ptr();
              }()),
              olvista::QUICDatagramError::Code::invalidLimits);
}

TEST_F(AudioLane, ActivationMustAdvanceTheEpochAndSendsNeedTheActiveOne) {
    makeLane();
    const auto first = audioConfiguration(1);
    EXPECT_FALSE(run(lane->send(packet(first), first))->value.value());  // before any activation
    ASSERT_FALSE(run(lane->activate(first))->error);
    // Activating the same epoch again is refused, because each activation must move the epoch
    // forward.
    EXPECT_EQ(mediaCode(run(lane->activate(first))->error), Code::invalidConfiguration);
    // Epoch 2 was never activated, so this send is dropped with false rather than raising an
    // error.
    EXPECT_FALSE(run(lane->send(packet(audioConfiguration(2)), audioConfiguration(2)))->value.value());
    EXPECT_TRUE(datagrams.sent.empty());

    auto sent = run(lane->send(packet(first), first));
    EXPECT_TRUE(sent->value.value());
    // 28 + 1,920 bytes of packet cut for 1,200-byte datagrams, reassembled into the same packet.
    ASSERT_EQ(datagrams.sent.size(), 2u);
    olvista::UUID session;
    session.bytes.fill(0x21);
    // Built for the same session and the audio kind, using the lane's own limits, so it can accept
    // what the lane emitted.
    olvista::QUICMediaReassembler reassembler(session, 0, olvista::QUICMediaKind::audio, 1, 0,
                                              lane->limits());
    std::optional<olvista::QUICMediaFrame> whole;
    for (const auto& bytes : datagrams.sent) {
        auto result =
            reassembler.accept(olvista::QUICDatagramCodec::decode(bytes, lane->limits()), manual.now());
        // Only the datagram that completes the packet yields a frame; earlier fragments leave it
        // empty.
        if (result.frame) {
            whole = std::move(result.frame);
        }
    }
    ASSERT_TRUE(whole);
    // Decoding with the first configuration and epoch 1 must reproduce the original packet
    // exactly.
    EXPECT_EQ(olvista::QUICAudioPacketCodec::decode(whole->encodedData.span(), first, 1), packet(first));

    // After retirement no epoch is active, so the next send is dropped and nothing more reaches
    // the transport.
    run(lane->retire());
    EXPECT_FALSE(run(lane->send(packet(first), first))->value.value());
    EXPECT_EQ(datagrams.sent.size(), 2u);
    // Epoch 3 is accepted although 2 was skipped, since epochs need only increase; after that, 2
    // is refused.
    ASSERT_FALSE(run(lane->activate(audioConfiguration(3)))->error);
    EXPECT_EQ(mediaCode(run(lane->activate(audioConfiguration(2)))->error), Code::invalidConfiguration);
}

TEST_F(AudioLane, ARetirementDuringASendAnswersFalseAndASecondSendIsRefused) {
    makeLane();
    const auto configuration = audioConfiguration(1);
    run(lane->activate(configuration));
    // The fake now holds each send until releaseAll, which leaves the lane in the middle of a
    // send.
    datagrams.holdsSends = true;
    auto sending = run(lane->send(packet(configuration), configuration));
    EXPECT_FALSE(sending->done);
    // Only one send may be in flight, so the second fails with concurrentSend instead of waiting.
    EXPECT_EQ(mediaCode(run(lane->send(packet(configuration), configuration))->error), Code::concurrentSend);
    const auto revision = lane->revision();
    auto retired = run(lane->retire());
    datagrams.releaseAll();
    settle(context);
    // retire answers the lane's revision after advancing it by one.
    EXPECT_EQ(retired->value, revision + 1);
    ASSERT_TRUE(sending->done);
    EXPECT_FALSE(sending->error);
    // The held send ends without an error but reports false, because its epoch was retired while
    // it waited.
    EXPECT_FALSE(sending->value.value());
    EXPECT_FALSE(lane->isSending());
}

TEST_F(AudioLane, ADatagramSizeThatNoLongerFitsDropsThePacket) {
    makeLane();
    const auto configuration = audioConfiguration(1);
    run(lane->activate(configuration));
    // The fake reports one send as too large, so the lane drops that packet and answers false.
    datagrams.tooLargeAtSend = 1;
    EXPECT_FALSE(run(lane->send(packet(configuration), configuration))->value.value());
    // With the transport's maximum lowered to 68 bytes, the lane fails with datagramTooSmall
    // instead of dropping the packet.
    datagrams.maximum = 68;
    EXPECT_EQ(
        errorCode<olvista::QUICDatagramError>(run(lane->send(packet(configuration), configuration))->error),
        olvista::QUICDatagramError::Code::datagramTooSmall);
}

TEST_F(AudioLane, TheClientBuildsAJitterBufferPerEpochAndSendsNothing) {
    makeLane(olvista::QUICStreamOpener::client);
    const auto configuration = audioConfiguration(1);
    run(lane->activate(configuration));
    // On the client, activation creates a delivery buffer with the default playout delay. Retiring
    // removes it until the next epoch is activated.
    ASSERT_TRUE(lane->delivery());
    EXPECT_EQ(lane->delivery()->adaptivePlayoutDelayNanoseconds(),
              olvista::QUICAudioDatagramDelivery::defaultPlayoutDelayNanoseconds);
    // A client lane sends nothing, so the send answers false.
    EXPECT_FALSE(run(lane->send(packet(configuration), configuration))->value.value());
    run(lane->retire());
    EXPECT_FALSE(lane->delivery());
    run(lane->activate(audioConfiguration(2)));
    EXPECT_TRUE(lane->delivery());
}

TEST_F(AudioLane, CloseIsIdempotentAndEndsEveryOperation) {
    makeLane();
    // Both closes are launched before either runs, so the second overlaps the first.
    auto first = launch(context, lane->close());
    auto second = launch(context, lane->close());
    settle(context);
    EXPECT_TRUE(first->done && second->done);
    EXPECT_TRUE(lane->didClose());
    EXPECT_TRUE(run(lane->close())->done);
    EXPECT_EQ(mediaCode(run(lane->activate(audioConfiguration(1)))->error), Code::closed);
    const auto configuration = audioConfiguration(1);
    EXPECT_EQ(mediaCode(run(lane->send(packet(configuration), configuration))->error), Code::closed);
    // isCurrent now answers false, so retire is checked on a lane that is both closed and no
    // longer current.
    current = false;
    EXPECT_TRUE(run(lane->retire())->done);  // retirement works in every state
}

}  // namespace
}  // namespace kestrand
