/*
 * Exercises the configuration barrier between a video sender and receiver: each surface moves
 * through numbered configuration epochs, and frames pass only for the epoch both sides have
 * settled on. Surface 0, the display, takes no registry, while window surfaces (5 and 6 here) must
 * share a QUICVideoSurfaceEpochRegistry and use hevcWithAlpha. The registry carries epoch
 * numbering across successive senders of a surface, gives the surface to the newest lease and
 * records which epochs are retired. Every call passes a generation, and calls whose generation or
 * lease is no longer current are refused as stale.
 */
#include <gtest/gtest.h>

#include "olvista/messages/ControlMessageValidationError.hpp"
#include "olvista/quic-media/QUICVideoConfigurationBarrier.hpp"
#include "olvista/quic-media/QUICVideoConfigurationReceiver.hpp"
#include "olvista/quic-media/QUICVideoConfigurationSender.hpp"
#include "tests/olvista/ExpectError.hpp"
#include "tests/olvista/quic-media/MediaTestSupport.hpp"

namespace olvista {
namespace {

using Code = QUICVideoConfigurationBarrierError::Code;
using Codec = control_message::StreamConfig::Codec;
using SenderState = QUICVideoConfigurationSender::State;
using ReceiverState = QUICVideoConfigurationReceiver::State;
using testing::expectCode;
// The generation shared by every registry, sender and receiver below; 0 is refused, and
// registry(7) builds the mismatching case.
constexpr std::uint64_t gen = 8;

// formatDescriptionData is set only for the alpha codec.
control_message::StreamConfig streamConfig(Codec codec) {
    control_message::StreamConfig config;
    config.codec = codec;
    config.width = 1920;
    config.height = 1080;
    config.framesPerSecond = 60;
    config.parameterSets = {{0x67, 0x42}, {0x68, 0xCE}};
    config.displayIdentifier = "main";
    if (codec == Codec::hevcWithAlpha) {
        config.formatDescriptionData = std::vector<std::uint8_t>{1, 2, 3};
    }
    return config;
}

std::shared_ptr<QUICVideoSurfaceEpochRegistry> registry(std::uint64_t generation = gen) {
    return QUICVideoSurfaceEpochRegistry::make(testing::sessionA(), generation);
}

// Window senders default to surface 5 with hevcWithAlpha, the codec window surfaces require.
QUICVideoConfigurationSender windowSender(const std::shared_ptr<QUICVideoSurfaceEpochRegistry>& shared,
                                          std::uint32_t surface = 5) {
    return QUICVideoConfigurationSender(gen, surface, shared, Codec::hevcWithAlpha);
}

TEST(QUICVideoConfigurationBarrierTest, InitialisationRules) {
    expectCode<QUICVideoConfigurationBarrierError>(Code::invalidGeneration,
                                                   [] { QUICVideoSurfaceEpochRegistry::make(UUID{}, 1); });
    // A registry of generation 0 is refused, just as a sender of generation 0 is.
    expectCode<QUICVideoConfigurationBarrierError>(Code::invalidGeneration, [] { registry(0); });
    struct Case {
        const char* name;
        std::uint64_t generation;
        std::uint32_t surface;
        bool withRegistry;
        std::uint64_t registryGeneration;
        Codec codec;
        Code expected;
    };
    // Each case breaks one construction rule. Display surface 0 needs no registry and a codec
    // without alpha. Window surface 5 needs a registry of the same generation and hevcWithAlpha.
    const Case cases[] = {
        {"generation 0", 0, 0, false, gen, Codec::h264, Code::invalidGeneration},
        {"display with alpha", gen, 0, false, gen, Codec::hevcWithAlpha, Code::selectedCodecMismatch},
        {"window without alpha", gen, 5, true, gen, Codec::hevc, Code::selectedCodecMismatch},
        {"window without registry", gen, 5, false, gen, Codec::hevcWithAlpha, Code::surfaceRegistryRequired},
        {"display with registry", gen, 0, true, gen, Codec::hevc, Code::surfaceRegistryRequired},
        {"registry of another generation", gen, 5, true, 7, Codec::hevcWithAlpha, Code::staleGeneration},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        expectCode<QUICVideoConfigurationBarrierError>(testCase.expected, [&] {
            QUICVideoConfigurationSender(
                testCase.generation, testCase.surface,
                testCase.withRegistry ? registry(testCase.registryGeneration) : nullptr, testCase.codec);
        });
    }
}

TEST(QUICVideoConfigurationBarrierTest, DisplaySenderAnnouncesConsecutiveEpochs) {
    QUICVideoConfigurationSender sender(gen, 0, nullptr, Codec::hevc);
    // Display epochs start at 1, and a second proposal before the acknowledgment is refused as
    // configurationPending.
    const auto first = sender.propose(streamConfig(Codec::hevc), gen);
    EXPECT_EQ(first.epoch(), 1u);
    EXPECT_EQ(first.surfaceIdentifier(), 0u);
    expectCode<QUICVideoConfigurationBarrierError>(Code::configurationPending,
                                                   [&] { sender.propose(streamConfig(Codec::hevc), gen); });
    // An acknowledgment naming another surface changes nothing.
    expectCode<QUICVideoConfigurationBarrierError>(Code::wrongSurface,
                                                   [&] { sender.receiveAcknowledgment(1, 3, gen); });
    EXPECT_EQ(sender.state(), SenderState::awaitingAcknowledgment);
    sender.receiveAcknowledgment(1, 0, gen);
    // After the acknowledgment, frames pass only for epoch 1 on surface 0.
    EXPECT_TRUE(sender.acceptsFrame(1, 0, gen));
    EXPECT_FALSE(sender.acceptsFrame(1, 1, gen));
    EXPECT_FALSE(sender.acceptsFrame(0, 0, gen));
    // Rejected proposals, whether for a codec other than the one fixed at construction or for a
    // config that fails validation, leave the sender ready and use up no epoch, so the next valid
    // proposal is epoch 2.
    expectCode<QUICVideoConfigurationBarrierError>(Code::selectedCodecMismatch,
                                                   [&] { sender.propose(streamConfig(Codec::h264), gen); });
    EXPECT_EQ(sender.state(), SenderState::ready);
    auto invalid = streamConfig(Codec::hevc);
    invalid.width = 0;
    EXPECT_THROW(sender.propose(invalid, gen), ControlMessageValidationError);
    EXPECT_EQ(sender.state(), SenderState::ready);
    EXPECT_EQ(sender.propose(streamConfig(Codec::hevc), gen).epoch(), 2u);
    // Proposing epoch 2 stops frames of epoch 1 at once, before epoch 2 is acknowledged.
    EXPECT_FALSE(sender.acceptsFrame(1, 0, gen));
}

TEST(QUICVideoConfigurationBarrierTest, WindowEpochsContinueAcrossBarriersAndOldLeasesGoStale) {
    const auto shared = registry();
    auto first = windowSender(shared);
    EXPECT_EQ(first.propose(streamConfig(Codec::hevcWithAlpha), gen).epoch(), 1u);
    first.receiveAcknowledgment(1, 5, gen);
    EXPECT_TRUE(first.acceptsFrame(1, 5, gen));
    first.cancel(gen);
    auto second = windowSender(shared);
    // The registry keeps the surface's numbering, so a new sender continues at 2 after the first
    // one cancelled epoch 1.
    EXPECT_EQ(second.propose(streamConfig(Codec::hevcWithAlpha), gen).epoch(), 2u);

    // A third lease takes the surface over; the second barrier can no longer be used.
    second.receiveAcknowledgment(2, 5, gen);
    // Creating `third` makes `second`'s lease no longer current: its frames stop passing, and
    // propose, acknowledgment and cancel all fail with staleGeneration.
    auto third = windowSender(shared);
    EXPECT_FALSE(second.acceptsFrame(2, 5, gen));
    expectCode<QUICVideoConfigurationBarrierError>(
        Code::staleGeneration, [&] { second.propose(streamConfig(Codec::hevcWithAlpha), gen); });
    expectCode<QUICVideoConfigurationBarrierError>(Code::staleGeneration,
                                                   [&] { second.receiveAcknowledgment(2, 5, gen); });
    expectCode<QUICVideoConfigurationBarrierError>(Code::staleGeneration, [&] { second.cancel(gen); });
    EXPECT_FALSE(second.surfaceLease()->isCurrent());
    EXPECT_TRUE(third.surfaceLease()->isCurrent());
}

TEST(QUICVideoConfigurationBarrierTest, RetiredEpochsAreKnownOnlyOnceTheOwnerLetGo) {
    const auto shared = registry();
    EXPECT_FALSE(shared->containsRetiredEpoch(5, 1));
    auto sender = windowSender(shared);
    sender.propose(streamConfig(Codec::hevcWithAlpha), gen);
    sender.receiveAcknowledgment(1, 5, gen);
    sender.propose(streamConfig(Codec::hevcWithAlpha), gen);
    // Epoch 1 counts as retired only once the owner lets it go; moving to epoch 2 alone does not
    // retire it.
    EXPECT_FALSE(shared->containsRetiredEpoch(5, 1));  // still active
    // An acknowledgment of an epoch the surface moved past is refused without failing.
    expectCode<QUICVideoConfigurationBarrierError>(Code::unexpectedEpoch,
                                                   [&] { sender.receiveAcknowledgment(1, 5, gen); });
    // The refused acknowledgment leaves the sender still waiting for epoch 2.
    EXPECT_EQ(sender.state(), SenderState::awaitingAcknowledgment);
    sender.receiveAcknowledgment(2, 5, gen);
    // A second acknowledgment fails the barrier: the surface stays owned but its epochs retire.
    expectCode<QUICVideoConfigurationBarrierError>(Code::unexpectedMessage,
                                                   [&] { sender.receiveAcknowledgment(2, 5, gen); });
    EXPECT_EQ(sender.state(), SenderState::failed);
    // Failing the barrier retires both epochs the sender used, even though its lease stays
    // current.
    EXPECT_TRUE(shared->containsRetiredEpoch(5, 1));
    EXPECT_TRUE(shared->containsRetiredEpoch(5, 2));
    EXPECT_TRUE(sender.surfaceLease()->isCurrent());
    // Surface 6 cancels while epoch 1 is still unacknowledged, which retires it. Retirement is
    // kept per surface and epoch, so epochs 0 and 2 of surface 6, and epoch 1 of surface 7, stay
    // unknown.
    auto other = windowSender(shared, 6);
    other.propose(streamConfig(Codec::hevcWithAlpha), gen);
    other.cancel(gen);
    EXPECT_TRUE(shared->containsRetiredEpoch(6, 1));
    EXPECT_FALSE(shared->containsRetiredEpoch(6, 0));
    EXPECT_FALSE(shared->containsRetiredEpoch(6, 2));
    EXPECT_FALSE(shared->containsRetiredEpoch(7, 1));
}

TEST(QUICVideoConfigurationBarrierTest, ReceiversAdoptEpochs) {
    {
        const auto shared = registry();
        auto sender = windowSender(shared);
        // Three acknowledged rounds leave surface 5 at epoch 3 before the sender cancels.
        for (int i = 0; i < 3; ++i) {
            const auto announced = sender.propose(streamConfig(Codec::hevcWithAlpha), gen);
            sender.receiveAcknowledgment(announced.epoch(), 5, gen);
        }
        sender.cancel(gen);
        QUICVideoConfigurationReceiver receiver(gen, 5, shared, Codec::hevcWithAlpha);
        // The receiver takes epoch 7, past the sender's 3, and stays in applying until
        // completeApplication returns the applied epoch 7.
        receiver.receive(QUICVideoConfiguration(5, 7, streamConfig(Codec::hevcWithAlpha)), gen);
        EXPECT_EQ(receiver.state(), ReceiverState::applying);
        EXPECT_EQ(receiver.completeApplication(7, 5, gen), 7u);
        EXPECT_TRUE(receiver.acceptsFrame(7, 5, gen));
        // A repeat of epoch 7 fails the receiver and records 7 as retired in the shared registry.
        expectCode<QUICVideoConfigurationBarrierError>(Code::unexpectedEpoch, [&] {
            receiver.receive(QUICVideoConfiguration(5, 7, streamConfig(Codec::hevcWithAlpha)), gen);
        });
        EXPECT_EQ(receiver.state(), ReceiverState::failed);
        EXPECT_TRUE(shared->containsRetiredEpoch(5, 7));
    }
    {
        const auto shared = registry();
        auto sender = windowSender(shared);
        for (int i = 0; i < 3; ++i) {
            sender.receiveAcknowledgment(sender.propose(streamConfig(Codec::hevcWithAlpha), gen).epoch(), 5,
                                         gen);
        }
        sender.cancel(gen);
        QUICVideoConfigurationReceiver receiver(gen, 5, shared, Codec::hevcWithAlpha);
        // Epoch 3 was already used on this surface, so the receiver refuses it.
        expectCode<QUICVideoConfigurationBarrierError>(Code::unexpectedEpoch, [&] {
            receiver.receive(QUICVideoConfiguration(5, 3, streamConfig(Codec::hevcWithAlpha)), gen);
        });
    }
    {
        QUICVideoConfigurationReceiver display(gen, 0, nullptr, Codec::hevc);
        // Epochs 1 to 3 are each received and applied in turn.
        for (std::uint64_t epoch = 1; epoch <= 3; ++epoch) {
            display.receive(QUICVideoConfiguration(0, epoch, streamConfig(Codec::hevc)), gen);
            display.completeApplication(epoch, 0, gen);
        }
        // Unlike the window receiver above, which took 7 after 3, this display receiver refuses 5
        // after 3.
        expectCode<QUICVideoConfigurationBarrierError>(Code::unexpectedEpoch, [&] {
            display.receive(QUICVideoConfiguration(0, 5, streamConfig(Codec::hevc)), gen);
        });
    }
    {
        QUICVideoConfigurationReceiver display(gen, 0, nullptr, Codec::hevc);
        // A codec mismatch fails the receiver. Cancel is still allowed from failed, later calls
        // are refused without changing the cancelled state, and cancel with another generation is
        // stale.
        expectCode<QUICVideoConfigurationBarrierError>(Code::selectedCodecMismatch, [&] {
            display.receive(QUICVideoConfiguration(0, 1, streamConfig(Codec::h264)), gen);
        });
        EXPECT_EQ(display.state(), ReceiverState::failed);
        display.cancel(gen);
        EXPECT_EQ(display.state(), ReceiverState::cancelled);
        expectCode<QUICVideoConfigurationBarrierError>(Code::unexpectedMessage,
                                                       [&] { display.completeApplication(1, 0, gen); });
        EXPECT_EQ(display.state(), ReceiverState::cancelled);
        expectCode<QUICVideoConfigurationBarrierError>(Code::staleGeneration,
                                                       [&] { display.cancel(gen + 1); });
    }
}

}  // namespace
}  // namespace olvista
