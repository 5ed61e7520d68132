/*
 * Tests the audio configuration barrier. The sender proposes epochs and waits for an
 * acknowledgment; the receiver applies epochs and marks them complete. Frames pass only for the
 * active epoch under the object's own generation. Any call with another generation throws
 * staleGeneration and changes nothing. A call that breaks the order of steps throws and moves the
 * object to failed. Cancel is allowed from any state with the right generation and is final. A new
 * proposal or configuration withdraws the active epoch until it is acknowledged or its application
 * completes.
 */
#include <gtest/gtest.h>

#include "olvista/quic-media/QUICAudioConfigurationReceiver.hpp"
#include "olvista/quic-media/QUICAudioConfigurationSender.hpp"
#include "olvista/quic-session/QUICControlError.hpp"
#include "tests/olvista/ExpectError.hpp"

namespace olvista {
namespace {

using Code = QUICAudioConfigurationBarrierError::Code;
using testing::expectCode;
using SenderState = QUICAudioConfigurationSender::State;
using ReceiverState = QUICAudioConfigurationReceiver::State;
// Any nonzero generation works here, since zero is refused.
constexpr std::uint64_t gen = 7;
constexpr auto pcm = SystemAudioCodec::linearPCMInt16;

QUICAudioConfiguration configuration(std::uint64_t epoch) {
    return {epoch, pcm, 48'000, 2, 0};
}

TEST(QUICAudioConfigurationBarrierTest, GenerationZeroIsRefused) {
    expectCode<QUICAudioConfigurationBarrierError>(Code::invalidGeneration,
                                                   [] { QUICAudioConfigurationSender(0, pcm); });
    expectCode<QUICAudioConfigurationBarrierError>(Code::invalidGeneration,
                                                   [] { QUICAudioConfigurationReceiver(0, pcm); });
}

TEST(QUICAudioConfigurationBarrierTest, SenderProposesAcknowledgesAndReproposes) {
    QUICAudioConfigurationSender sender(gen, pcm);
    // No frame passes before any epoch has been acknowledged.
    EXPECT_FALSE(sender.acceptsFrame(0, gen));
    // Epochs count up from 1, and the origin timestamp passes through unchanged.
    const auto first = sender.propose(48'000, 2, 5, gen);
    EXPECT_EQ(first.epoch(), 1u);
    EXPECT_EQ(first.originPresentationTimestamp(), 5u);
    EXPECT_EQ(sender.state(), SenderState::awaitingAcknowledgment);
    // A second proposal while one is pending throws, but the pending proposal is kept.
    expectCode<QUICAudioConfigurationBarrierError>(Code::configurationPending,
                                                   [&] { sender.propose(48'000, 2, 0, gen); });
    EXPECT_EQ(sender.pendingConfiguration(), first);
    EXPECT_FALSE(sender.acceptsFrame(1, gen));

    sender.receiveAcknowledgment(1, gen);
    EXPECT_EQ(sender.state(), SenderState::ready);
    EXPECT_TRUE(sender.acceptsFrame(1, gen));
    // The acknowledged epoch still fails under another generation, and so does any other epoch.
    EXPECT_FALSE(sender.acceptsFrame(1, gen + 1));
    EXPECT_FALSE(sender.acceptsFrame(0, gen));

    // A new proposal withdraws the active epoch at once.
    EXPECT_EQ(sender.propose(48'000, 2, 0, gen).epoch(), 2u);
    EXPECT_FALSE(sender.acceptsFrame(1, gen));
    EXPECT_FALSE(sender.activeConfiguration().has_value());
}

TEST(QUICAudioConfigurationBarrierTest, SenderFailures) {
    {
        QUICAudioConfigurationSender sender(gen, pcm);
        // 44,100 Hz is refused as an invalid configuration, not as a barrier error, and the sender
        // stays idle.
        expectCode<QUICControlError>(QUICControlError::Code::invalidAudioConfiguration,
                                     [&] { sender.propose(44'100, 2, 0, gen); });
        EXPECT_EQ(sender.state(), SenderState::idle);
        sender.propose(48'000, 2, 0, gen);
        // Epoch 2 is acknowledged while epoch 1 is pending. The sender fails and then accepts no
        // frame for any epoch.
        expectCode<QUICAudioConfigurationBarrierError>(Code::unexpectedEpoch,
                                                       [&] { sender.receiveAcknowledgment(2, gen); });
        EXPECT_EQ(sender.state(), SenderState::failed);
        for (const std::uint64_t epoch : {0ull, 1ull, 2ull}) {
            EXPECT_FALSE(sender.acceptsFrame(epoch, gen));
        }
        expectCode<QUICAudioConfigurationBarrierError>(Code::unexpectedMessage,
                                                       [&] { sender.propose(48'000, 2, 0, gen); });
        // Cancel is still allowed from failed. After it, an acknowledgment throws but the sender
        // stays cancelled.
        sender.cancel(gen);
        EXPECT_EQ(sender.state(), SenderState::cancelled);
        expectCode<QUICAudioConfigurationBarrierError>(Code::unexpectedMessage,
                                                       [&] { sender.receiveAcknowledgment(1, gen); });
        EXPECT_EQ(sender.state(), SenderState::cancelled);
    }
    {
        QUICAudioConfigurationSender sender(gen, pcm);
        // An acknowledgment with nothing proposed fails the sender.
        expectCode<QUICAudioConfigurationBarrierError>(Code::unexpectedMessage,
                                                       [&] { sender.receiveAcknowledgment(1, gen); });
        EXPECT_EQ(sender.state(), SenderState::failed);
    }
    {
        // A wrong generation changes nothing, whatever else is wrong with the call.
        QUICAudioConfigurationSender sender(gen, pcm);
        sender.propose(48'000, 2, 0, gen);
        // The generation is checked before the epoch or the arguments, so these calls leave the
        // pending proposal alone. The right acknowledgment then completes it.
        expectCode<QUICAudioConfigurationBarrierError>(Code::staleGeneration,
                                                       [&] { sender.receiveAcknowledgment(9, gen + 1); });
        expectCode<QUICAudioConfigurationBarrierError>(Code::staleGeneration,
                                                       [&] { sender.propose(1, 1, 0, gen + 1); });
        expectCode<QUICAudioConfigurationBarrierError>(Code::staleGeneration,
                                                       [&] { sender.cancel(gen + 1); });
        EXPECT_EQ(sender.state(), SenderState::awaitingAcknowledgment);
        sender.receiveAcknowledgment(1, gen);
        EXPECT_EQ(sender.state(), SenderState::ready);
    }
}

TEST(QUICAudioConfigurationBarrierTest, ReceiverAppliesConsecutiveEpochs) {
    QUICAudioConfigurationReceiver receiver(gen, pcm);
    receiver.receive(configuration(1), gen);
    EXPECT_EQ(receiver.state(), ReceiverState::applying);
    // Frames for a received epoch wait until its application completes. completeApplication
    // returns the epoch it completed.
    EXPECT_FALSE(receiver.acceptsFrame(1, gen));
    EXPECT_EQ(receiver.completeApplication(1, gen), 1u);
    EXPECT_TRUE(receiver.acceptsFrame(1, gen));
    receiver.receive(configuration(2), gen);
    // Receiving epoch 2 withdraws epoch 1 at once.
    EXPECT_FALSE(receiver.acceptsFrame(1, gen));
    EXPECT_EQ(receiver.completeApplication(2, gen), 2u);
    EXPECT_TRUE(receiver.acceptsFrame(2, gen));
}

TEST(QUICAudioConfigurationBarrierTest, ReceiverFailures) {
    struct Case {
        const char* name;
        std::function<void(QUICAudioConfigurationReceiver&)> steps;
        Code expected;
    };
    // Each sequence breaks the order: an epoch that is not the next one, a second configuration
    // while applying, completing the wrong epoch or completing with nothing pending, and a replay
    // of the active epoch.
    const Case cases[] = {
        {"epoch 2 first", [](auto& r) { r.receive(configuration(2), gen); }, Code::unexpectedEpoch},
        {"second while applying",
         [](auto& r) {
             r.receive(configuration(1), gen);
             r.receive(configuration(2), gen);
         },
         Code::unexpectedMessage},
        {"complete another epoch",
         [](auto& r) {
             r.receive(configuration(1), gen);
             r.completeApplication(2, gen);
         },
         Code::unexpectedEpoch},
        {"complete while idle", [](auto& r) { r.completeApplication(1, gen); }, Code::unexpectedMessage},
        {"replayed epoch",
         [](auto& r) {
             r.receive(configuration(1), gen);
             r.completeApplication(1, gen);
             r.receive(configuration(1), gen);
         },
         Code::unexpectedEpoch},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        QUICAudioConfigurationReceiver receiver(gen, pcm);
        expectCode<QUICAudioConfigurationBarrierError>(testCase.expected, [&] { testCase.steps(receiver); });
        // Every failure clears both the active and the pending configuration.
        EXPECT_EQ(receiver.state(), ReceiverState::failed);
        EXPECT_FALSE(receiver.activeConfiguration().has_value());
        EXPECT_FALSE(receiver.pendingConfiguration().has_value());
    }
}

TEST(QUICAudioConfigurationBarrierTest, CancelIsTerminalAndGenerationChecked) {
    QUICAudioConfigurationReceiver receiver(gen, pcm);
    // A wrong generation leaves the receiver idle. Completing with nothing pending throws but does
    // not stop the later cancel, which ends the receiver.
    expectCode<QUICAudioConfigurationBarrierError>(Code::staleGeneration, [&] { receiver.cancel(gen + 1); });
    EXPECT_EQ(receiver.state(), ReceiverState::idle);
    expectCode<QUICAudioConfigurationBarrierError>(Code::unexpectedMessage,
                                                   [&] { receiver.completeApplication(1, gen); });
    receiver.cancel(gen);
    EXPECT_EQ(receiver.state(), ReceiverState::cancelled);
    expectCode<QUICAudioConfigurationBarrierError>(Code::unexpectedMessage,
                                                   [&] { receiver.receive(configuration(1), gen); });
    EXPECT_EQ(receiver.state(), ReceiverState::cancelled);
}

}  // namespace
}  // namespace olvista
