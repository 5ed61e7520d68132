/*
 * Tests audio on a media connection built by MediaConnectionFixture. It covers the static helpers
 * that classify a frame's timestamp against the expected one, and the host path from
 * setAudioStreaming and sendAudio to control messages and stream writes. Each state change
 * advances a revision and is told to the client by a single background task. The first frame
 * proposes a configuration epoch and waits for its acknowledgment before anything is written.
 * Later frames go onto that epoch's timeline: short gaps are filled with silence, long breaks
 * start a new epoch, and with audio datagrams enabled the acknowledgment activates the datagram
 * lane instead of a stream.
 */
#include <gtest/gtest.h>

#include "olvista/quic-media/QUICAudioPacketCodec.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "tests/kestrand/quic-media/MediaConnectionFixture.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using Code = QUICMediaConnectionError::Code;
using Continuity = QUICMediaConnection::AudioContinuity;
using olvista::QUICControlMessage;

// First frame timestamp in nanoseconds, also the origin the continuity cases are measured from.
constexpr std::uint64_t origin = 5'000'000'000;

// Two bytes per sample, so 480 frames of 2 channels give 1,920 bytes. Each byte mixes its index
// with the timestamp, so frames at different times differ.
olvista::AudioFramePayload audioFrame(std::uint64_t timestamp, std::uint32_t frames = 480,
                                      std::uint8_t channels = 2, std::uint64_t sequence = 0) {
    olvista::AudioFramePayload frame{timestamp, sequence, 48'000, channels, frames, {}};
    frame.encodedData.resize(static_cast<std::size_t>(frames) * channels * 2);
    for (std::size_t i = 0; i < frame.encodedData.size(); ++i) {
        frame.encodedData[i] = static_cast<std::uint8_t>(i + timestamp);
    }
    return frame;
}

TEST(AudioContinuity, LateEarlyAndBrokenTimestamps) {
    struct Case {
        std::int64_t offset;  // frame timestamp minus the expected one
        std::uint32_t sampleRate;
        Continuity expected;
    };
    // At 48 kHz, a frame 10 ms late needs a 480-sample gap and one 100 ms late needs 4,800;
    // 1,000,001 ns rounds down to 48 samples. Up to 1 ms early or late counts as continuous, and
    // more than 1 ms early is a discontinuity. The two offsets past 100 ms and a zero sample rate
    // are discontinuities too.
    const Case cases[] = {
        {10'000'000, 48'000, {Continuity::Kind::gap, 480}},
        {1'000'001, 48'000, {Continuity::Kind::gap, 48}},
        {1'000'000, 48'000, {Continuity::Kind::continuous, 0}},
        {-1'000'000, 48'000, {Continuity::Kind::continuous, 0}},
        {-500'000, 48'000, {Continuity::Kind::continuous, 0}},
        {-1'000'001, 48'000, {Continuity::Kind::discontinuity, 0}},
        {100'000'000, 48'000, {Continuity::Kind::gap, 4'800}},
        {100'010'417, 48'000, {Continuity::Kind::discontinuity, 0}},
        {101'000'001, 48'000, {Continuity::Kind::discontinuity, 0}},
        {10'000'000, 0, {Continuity::Kind::discontinuity, 0}},
    };
    for (const auto& c : cases) {
        // The offset is applied in signed arithmetic, so negative offsets give timestamps before
        // the origin.
        const auto timestamp = static_cast<std::uint64_t>(static_cast<std::int64_t>(origin) + c.offset);
        EXPECT_EQ(QUICMediaConnection::audioContinuity(origin, timestamp, c.sampleRate), c.expected)
            << "offset " << c.offset << " at " << c.sampleRate << " Hz";
    }
    // 480 samples at 48 kHz last 10 ms and 441 samples last 9,187,500 ns; a result that would pass
    // the largest 64-bit value is nullopt.
    EXPECT_EQ(QUICMediaConnection::audioTimestampAfter(origin, 480, 48'000), origin + 10'000'000);
    EXPECT_EQ(QUICMediaConnection::audioTimestampAfter(origin, 441, 48'000), origin + 9'187'500);
    EXPECT_EQ(QUICMediaConnection::audioTimestampAfter(~0ULL - 1, 480, 48'000), std::nullopt);
}

struct MediaAudio : MediaConnectionFixture {
    // Every test here starts with an audio codec selected unless it clears the flag before
    // makeMedia.
    void SetUp() override { audioCodec = true; }

    // Collects, in order, the on or off value of every systemAudioStateChanged message sent so
    // far.
    std::vector<bool> audioStates() const {
        std::vector<bool> states;
        for (const auto& message : controls) {
            if (const auto* control = std::get_if<olvista::ControlMessage>(&message.value)) {
                if (control->kind() == olvista::ControlMessage::Kind::systemAudioStateChanged) {
                    states.push_back(
                        control->payload<olvista::ControlMessage::Kind::systemAudioStateChanged>());
                }
            }
        }
        return states;
    }

    // Collects every audio configuration proposal sent so far, oldest first.
    std::vector<olvista::QUICAudioConfiguration> proposals() const {
        std::vector<olvista::QUICAudioConfiguration> result;
        for (const auto& message : controls) {
            if (const auto* proposal = std::get_if<olvista::QUICAudioConfiguration>(&message.value)) {
                result.push_back(*proposal);
            }
        }
        return result;
    }

    // Feeds the client's acknowledgment for an epoch into the connection; tests expect true when
    // that epoch is the one awaited.
    std::shared_ptr<Launched<bool>> acknowledgeAudio(std::uint64_t epoch) {
        return run(
            media->receive(QUICControlMessage{QUICControlMessage::AudioConfigurationAcknowledgment{epoch}}));
    }

    // The audio packets written on the host's audio stream, after its header.
    std::vector<olvista::QUICAudioPacket> writtenPackets(
        const olvista::QUICAudioConfiguration& configuration) {
        std::vector<olvista::QUICAudioPacket> packets;
        for (const auto& stream : opened) {
            for (std::size_t i = 1; i < stream->writes.size(); ++i) {
                const auto& record = stream->writes[i];
                // Each later write has its first 24 bytes skipped, and the rest is decoded as one
                // packet in the configuration's epoch.
                const auto payload = std::span<const std::uint8_t>(record).subspan(24);
                packets.push_back(
                    olvista::QUICAudioPacketCodec::decode(payload, configuration, configuration.epoch()));
            }
        }
        return packets;
    }
};

TEST_F(MediaAudio, EveryRequestAdvancesTheRevisionOnceAndTellsTheClient) {
    makeMedia(false);
    run(media->setAudioStreaming(true, std::nullopt));
    // The first request moves the revision to 1, flags that a configuration must be proposed
    // before audio flows, and tells the client on.
    EXPECT_EQ(media->audioStreamingRevision(), 1u);
    EXPECT_TRUE(media->requiresAudioConfiguration());
    EXPECT_EQ(audioStates(), std::vector<bool>{true});

    // Off then on while the state task is still telling the client: once it is free, the
    // client hears off, then on, and the revision moved once per request.
    controls.clear();
    // While controlGate is set the state task cannot finish telling the client, so this request
    // stays pending while the next two complete at once.
    controlGate = platform::Waiter<void>::make();
    auto telling = run(media->setAudioStreaming(true, std::nullopt));
    auto off = run(media->setAudioStreaming(false, std::nullopt));
    auto on = run(media->setAudioStreaming(true, std::nullopt));
    EXPECT_TRUE(off->done && on->done);
    EXPECT_FALSE(telling->done);
    std::exchange(controlGate, nullptr)->resume();
    settle(context);
    EXPECT_TRUE(telling->done && !telling->error);
    // One earlier request plus three here give revision 4.
    EXPECT_EQ(media->audioStreamingRevision(), 4u);
    // The client hears every queued state in order, and the task ends once nothing is left to
    // tell.
    EXPECT_EQ(audioStates(), (std::vector<bool>{true, false, true}));
    EXPECT_FALSE(media->hasAudioStateTask());
}

TEST_F(MediaAudio, ANewerSourceGenerationRestartsAudioAndOlderOnesAreIgnored) {
    makeMedia(false);
    // A new source generation restarts audio, so the client hears off and then on.
    run(media->setAudioStreaming(true, 5));
    EXPECT_EQ(audioStates(), (std::vector<bool>{false, true}));
    EXPECT_EQ(media->currentAudioSourceGeneration(), 5u);
    const auto revision = media->audioStreamingRevision();

    controls.clear();
    // Generation 4 is older than 5, and a request without a generation is ignored as well; neither
    // changes the revision or the enabled state.
    run(media->setAudioStreaming(false, 4));
    run(media->setAudioStreaming(false, std::nullopt));
    EXPECT_TRUE(controls.empty());
    EXPECT_EQ(media->audioStreamingRevision(), revision);
    EXPECT_TRUE(media->audioStreamingIsEnabled());
    // Frames follow the same rule.
    EXPECT_FALSE(run(media->sendAudio(audioFrame(origin), false, 4))->value.value());
    EXPECT_FALSE(run(media->sendAudio(audioFrame(origin), false, std::nullopt))->value.value());
    EXPECT_TRUE(controls.empty());
}

TEST_F(MediaAudio, WithoutAnAudioCodecNothingHappens) {
    // Cleared before makeMedia, so the connection is built without a selected audio codec.
    audioCodec = false;
    makeMedia(false);
    run(media->setAudioStreaming(false, std::nullopt));
    EXPECT_TRUE(controls.empty());
    // Neither the state change nor the frame produces a message, and the frame is dropped.
    EXPECT_FALSE(run(media->sendAudio(audioFrame(origin), false, std::nullopt))->value.value());
}

TEST_F(MediaAudio, TheFirstFrameWaitsForTheAcknowledgmentAndASecondIsRefused) {
    makeMedia(false);
    // No epoch exists yet, so the frame proposes epoch 1 anchored at its own timestamp and waits.
    auto first = run(media->sendAudio(audioFrame(origin), false, std::nullopt));
    ASSERT_EQ(proposals().size(), 1u);
    const auto configuration = proposals()[0];
    EXPECT_EQ(configuration.epoch(), 1u);
    EXPECT_EQ(configuration.originPresentationTimestamp(), origin);
    EXPECT_FALSE(first->done);
    EXPECT_TRUE(media->isAwaitingAudioAcknowledgment());
    // Nothing is written to a stream until the acknowledgment arrives.
    EXPECT_TRUE(opened.empty());

    // Only one frame may wait at a time, so a second fails with concurrentSend.
    EXPECT_EQ(mediaCode(run(media->sendAudio(audioFrame(origin + 10'000'000), false, std::nullopt))->error),
              Code::concurrentSend);

    // Acknowledging epoch 1 releases the waiting frame, which becomes packet 0 with its own 480
    // samples and bytes.
    EXPECT_TRUE(acknowledgeAudio(1)->value.value());
    ASSERT_TRUE(first->done && !first->error);
    EXPECT_TRUE(first->value.value());
    const auto packets = writtenPackets(configuration);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].span().sequenceNumber, 0u);
    EXPECT_EQ(packets[0].span().sampleCount, 480u);
    EXPECT_EQ(packets[0].encodedData(), audioFrame(origin).encodedData);
    // The next source frame is now expected 10 ms after this one, and no new configuration is
    // needed.
    EXPECT_EQ(media->expectedAudioSourceTimestamp(), origin + 10'000'000);
    EXPECT_FALSE(media->requiresAudioConfiguration());
}

TEST_F(MediaAudio, ShortGapsAreFilledWithSilenceAndLongOnesStartANewEpoch) {
    makeMedia(false);
    // Sets up epoch 1 with the first frame at the origin, so the next frame is due 10 ms later.
    auto first = run(media->sendAudio(audioFrame(origin), false, std::nullopt));
    acknowledgeAudio(1);
    ASSERT_TRUE(first->value.value());
    const auto configuration = proposals()[0];

    // Due at origin + 10 ms, arrives 10 ms late: 480 samples of declared silence first.
    EXPECT_TRUE(run(media->sendAudio(audioFrame(origin + 20'000'000), false, std::nullopt))->value.value());
    // Half a millisecond early: same epoch, on the timeline's time, not its own.
    EXPECT_TRUE(run(media->sendAudio(audioFrame(origin + 29'500'000), false, std::nullopt))->value.value());
    // Packet 0 is the first frame, 1 the silence, 2 the late frame and 3 the early one, all in
    // epoch 1 with no new proposal.
    auto packets = writtenPackets(configuration);
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_TRUE(packets[1].span().isSilence);
    EXPECT_EQ(packets[1].span().sampleCount, 480u);
    EXPECT_TRUE(packets[1].encodedData().empty());
    EXPECT_FALSE(packets[2].span().isSilence);
    EXPECT_EQ(packets[2].span().presentationTimestamp, origin + 20'000'000);
    EXPECT_EQ(packets[3].span().presentationTimestamp, origin + 30'000'000);
    EXPECT_EQ(packets[3].span().sequenceNumber, 3u);
    EXPECT_EQ(proposals().size(), 1u);

    // Expected at origin + 39.5 ms; 100,010,417 ns later is past the silence we fill.
    auto late = run(media->sendAudio(audioFrame(origin + 39'500'000 + 100'010'417), false, std::nullopt));
    // This offset is the discontinuity case from the continuity table, so a second proposal with
    // epoch 2 goes out and the frame waits for it.
    ASSERT_EQ(proposals().size(), 2u);
    EXPECT_EQ(proposals()[1].epoch(), 2u);
    EXPECT_FALSE(late->done);
    acknowledgeAudio(2);
    EXPECT_TRUE(late->value.value());
}

TEST_F(MediaAudio, FramesThatBreakTheRulesFailTheConnection) {
    struct Case {
        const char* name;
        olvista::AudioFramePayload frame;
    };
    const Case cases[] = {
        {"largest sequence number", audioFrame(origin, 480, 2, ~0ULL)},
        {"8193 frames", audioFrame(origin, 8'193)},
        {"mono", audioFrame(origin, 480, 1)},
        {"no frames", audioFrame(origin, 0)},
    };
    // Each case builds a fresh connection, because a refused frame closes the previous one.
    for (const auto& c : cases) {
        failures.clear();
        makeMedia(false);
        auto sent = run(media->sendAudio(c.frame, false, std::nullopt));
        // A refused frame fails with invalidFrame, is reported once through the failure handler
        // and closes the connection.
        EXPECT_EQ(mediaCode(sent->error), Code::invalidFrame) << c.name;
        EXPECT_EQ(failures.size(), 1u) << c.name;
        EXPECT_TRUE(media->didClose()) << c.name;
    }
}

TEST_F(MediaAudio, FramesAreDroppedWhileTheStateIsToldOrAudioIsOff) {
    makeMedia(false);
    controlGate = platform::Waiter<void>::make();
    auto state = run(media->setAudioStreaming(true, std::nullopt));
    EXPECT_TRUE(media->hasAudioStateTask());
    // While the state task is still telling the client, a frame is dropped rather than proposing a
    // configuration.
    EXPECT_FALSE(run(media->sendAudio(audioFrame(origin), false, std::nullopt))->value.value());
    auto gate = std::exchange(controlGate, nullptr);
    gate->resume();
    settle(context);
    EXPECT_TRUE(state->done && !state->error);
    EXPECT_TRUE(proposals().empty());
    // No configuration was proposed, so no timeline sender exists.
    EXPECT_FALSE(media->audioTimelineSender());

    run(media->setAudioStreaming(false, std::nullopt));
    // With audio off, frames are dropped and still propose nothing.
    EXPECT_FALSE(run(media->sendAudio(audioFrame(origin), false, std::nullopt))->value.value());
    EXPECT_TRUE(proposals().empty());
}

TEST_F(MediaAudio, TurningAudioOffWhileAFrameWaitsForItsAcknowledgmentDropsTheFrame) {
    makeMedia(false);
    auto first = run(media->sendAudio(audioFrame(origin), false, std::nullopt));
    // Turning audio off while the frame waits makes the later acknowledgment release it with
    // false, and no stream is opened.
    run(media->setAudioStreaming(false, std::nullopt));
    acknowledgeAudio(1);
    ASSERT_TRUE(first->done && !first->error);
    EXPECT_FALSE(first->value.value());
    EXPECT_TRUE(opened.empty());
}

TEST_F(MediaAudio, CloseEndsTheAcknowledgmentWaitWithoutAReport) {
    makeMedia(false);
    auto first = run(media->sendAudio(audioFrame(origin), false, std::nullopt));
    // Closing fails the waiting frame with closed, but the failure handler is not called.
    run(media->close());
    EXPECT_EQ(mediaCode(first->error), Code::closed);
    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(media->isAwaitingAudioAcknowledgment());
}

TEST_F(MediaAudio, WithAudioDatagramsTheAcknowledgmentActivatesTheLaneAndAStateChangeRetiresIt) {
    // Set before makeMedia, so the connection is built with an audio datagram lane.
    audioDatagrams = true;
    makeMedia(false);
    auto lane = media->audioDatagrams();
    ASSERT_TRUE(lane);
    EXPECT_EQ(lane->limits().maximumFrameByteCount(), 32'796);
    auto first = run(media->sendAudio(audioFrame(origin), false, std::nullopt));
    acknowledgeAudio(1);
    ASSERT_TRUE(first->done && !first->error);
    EXPECT_TRUE(first->value.value());
    // The acknowledgment activated the lane, and the packet went out as datagrams instead of on a
    // stream.
    EXPECT_FALSE(lane->isRetired());
    ASSERT_EQ(datagrams.sent.size(), 2u);  // 28 + 1920 packet bytes in datagrams of 1,200
    EXPECT_TRUE(opened.empty());

    // A state request retires the lane even when it keeps audio on; closing the connection then
    // closes the lane too.
    run(media->setAudioStreaming(true, std::nullopt));
    EXPECT_TRUE(lane->isRetired());
    run(media->close());
    EXPECT_TRUE(lane->didClose());
}

}  // namespace
}  // namespace kestrand
