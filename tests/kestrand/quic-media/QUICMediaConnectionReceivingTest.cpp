/*
 * Tests the receiving side of a media connection in the client role. It first checks the static
 * rule that decides which reliable records to keep by configuration epoch. It then drives a
 * connection built by the fixture with inbound configuration announcements, datagram frames and
 * peer-opened streams, and reads back what the fixture recorded: applied configurations,
 * acknowledgments sent as control messages, delivered frames and reported failures. Announcements
 * are followed by settle(context) so that their application and acknowledgment have run before the
 * checks. ScriptedStream supplies a peer stream whose reads return prepared chunks in order, and
 * it records whether the connection cancelled or finished it.
 */
#include <gtest/gtest.h>

#include <deque>

#include "olvista/quic-media/QUICAudioPacketCodec.hpp"
#include "olvista/quic-media/QUICVideoPacketCodec.hpp"
#include "olvista/quic-session/QUICReliableRecordEncoder.hpp"
#include "olvista/quic-session/QUICReliableRecordKind.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"
#include "tests/kestrand/quic-media/MediaConnectionFixture.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using Code = QUICMediaConnectionError::Code;
using StreamCode = olvista::QUICReliableStreamError::Code;
using olvista::QUICControlMessage;

// A peer-opened stream that hands out prepared chunks, then its end.
struct ScriptedStream {
    // Each receive call returns one chunk, front first, whatever size was requested. Once the
    // deque is empty, receive returns nullopt, which marks the end of the stream.
    std::deque<std::vector<std::uint8_t>> chunks;
    bool ends = true;
    // Set by the stream's cancel and finish callbacks, so tests can check that the connection
    // closed the stream in both ways, including when it refuses or fails it.
    bool cancelled = false;
    bool finished = false;

    // Builds the callback-based stream over a shared script. Each lambda captures the shared_ptr,
    // so the script lives as long as the connection holds the stream, and the test can still
    // inspect it afterwards. Data passed to send is discarded.
    static QUICTransferStream of(std::shared_ptr<ScriptedStream> script) {
        QUICTransferStream stream;
        stream.send = [](std::vector<std::uint8_t>, bool) -> asio::awaitable<void> { co_return; };
        stream.receive = [script](std::size_t) -> asio::awaitable<std::optional<std::vector<std::uint8_t>>> {
            if (script->chunks.empty()) {
                co_return std::nullopt;
            }
            // Moving the chunk out before pop_front avoids copying large chunks, such as the 64
            // KiB slices of a video record.
            auto chunk = std::move(script->chunks.front());
            script->chunks.pop_front();
            co_return chunk;
        };
        stream.cancel = [script] { script->cancelled = true; };
        stream.finish = [script]() -> asio::awaitable<void> {
            script->finished = true;
            co_return;
        };
        return stream;
    }
};

// Table test of the static retention rule. A nullopt in kept marks a case where retainsRecord
// threw invalidConfigurationEpoch instead of answering.
TEST(RecordRetention, KeepsOnlyTheExpectedAppliedEpoch) {
    struct Case {
        std::optional<std::uint64_t> expected;
        bool ready;
        std::uint64_t retired;
        std::uint64_t epoch;
        std::optional<bool> kept;  // none: refused with invalidConfigurationEpoch
    };
    // With expected epoch 2 and ready set, epoch 3 is refused, epoch 1 is dropped, and epoch 2 is
    // dropped once retired reaches 2. Epoch 2 is kept only when retired is below it, as in the
    // last case. With ready false, even epoch 2 is refused.
    const Case cases[] = {
        {std::nullopt, true, 0, 1, std::nullopt},  // nothing configured yet
        {2, true, 0, 3, std::nullopt},             // from the future
        {2, true, 0, 1, false},                    // an older configuration
        {2, true, 2, 2, false},                    // retired
        {2, true, 3, 2, false},
        {2, false, 0, 2, std::nullopt},  // before the configuration was applied
        {2, true, 1, 2, true},
    };
    for (const auto& c : cases) {
        std::optional<bool> kept;
        try {
            // When the call throws, kept stays nullopt, which matches the refused cases. An
            // exception of another type escapes and fails the test.
            kept = QUICMediaConnection::retainsRecord(c.expected, c.ready, c.retired, c.epoch);
        } catch (const olvista::QUICReliableStreamError& error) {
            EXPECT_EQ(error.code, StreamCode::invalidConfigurationEpoch);
        }
        EXPECT_EQ(kept, c.kept) << "epoch " << c.epoch << " retired " << c.retired;
    }
}

// Client role with receiving enabled. Each test builds its own connection through makeMedia, so
// SetUp only sets these flags.
struct MediaReceiving : MediaConnectionFixture {
    void SetUp() override {
        role = olvista::QUICStreamOpener::client;
        receives = true;
    }

    // Collects the video configuration acknowledgments among the control messages the connection
    // sent, in the order they were sent.
    std::vector<QUICControlMessage::VideoConfigurationAcknowledgment> videoAcknowledgments() const {
        std::vector<QUICControlMessage::VideoConfigurationAcknowledgment> result;
        for (const auto& message : controls) {
            if (const auto* ack =
                    std::get_if<QUICControlMessage::VideoConfigurationAcknowledgment>(&message.value)) {
                result.push_back(*ack);
            }
        }
        return result;
    }

    // Feeds a video configuration for the display surface as an inbound control message. The
    // returned value reports whether receive handled the message; the configuration is applied
    // afterwards, which is why tests settle before checking appliedVideo.
    std::shared_ptr<Launched<bool>> announce(std::uint64_t epoch, std::int64_t width = 1920) {
        return run(media->receive(QUICControlMessage{olvista::QUICVideoConfiguration(
            olvista::QUICMediaSurface::display, epoch, streamConfig(width))}));
    }

    // Header of a stream that the host opened for this session, with a zero UUID. The channel
    // defaults to 1.
    olvista::QUICStreamHeader hostHeader(olvista::QUICStreamKind kind, std::uint64_t channel = 1) const {
        return olvista::QUICStreamHeader(kind, olvista::QUICStreamOpener::host, sessionIdentifier, channel,
                                         olvista::UUID{});
    }
};

// Two announcements: both are applied in order, the second with width 1280. Each gets its own
// acknowledgment carrying its epoch, and no application task is left running afterwards.
TEST_F(MediaReceiving, ConfigurationsAreAppliedInOrderAndEachIsAcknowledged) {
    makeMedia(false);
    EXPECT_TRUE(announce(1)->value.value());
    EXPECT_TRUE(announce(2, 1280)->value.value());
    settle(context);
    ASSERT_EQ(appliedVideo.size(), 2u);
    EXPECT_EQ(appliedVideo[1].width, 1280);
    const auto acks = videoAcknowledgments();
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].epoch, 1u);
    EXPECT_EQ(acks[1].epoch, 2u);
    EXPECT_EQ(acks[1].surfaceIdentifier, olvista::QUICMediaSurface::display);
    EXPECT_EQ(media->applicationTaskCount(), 0u);
    // Host bodies are refused here.
    EXPECT_EQ(mediaCode(acknowledge(2)->error), Code::unexpectedControl);
}

// The second argument false leaves the handlers uninstalled, so start can install a set whose
// video handler throws. The announcement is still answered true. The failure is then reported
// once, no acknowledgment is sent, and the connection is closed, so the next announcement fails
// with closed.
TEST_F(MediaReceiving, AFailedApplicationIsReportedOnceAndFailsTheNextOfItsKind) {
    makeMedia(false, false);
    auto failing = handlers();
    failing.onVideoConfiguration = [](olvista::control_message::StreamConfig) -> asio::awaitable<void> {
        throw std::runtime_error("display refused");
        // The unreachable co_return makes the lambda a coroutine, so the exception is raised when
        // the handler is awaited, not when it is called.
        co_return;
    };
    run(media->start(failing));
    EXPECT_TRUE(announce(1)->value.value());
    settle(context);
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_TRUE(videoAcknowledgments().empty());
    EXPECT_EQ(mediaCode(announce(2)->error), Code::closed);
}

// A frame with no applied epoch, or for an epoch that is not applied, is dropped with false. A
// delta frame before the first keyframe of an epoch is an invalidFrame error and leaves a keyframe
// owed.
TEST_F(MediaReceiving, DatagramVideoNeedsTheAppliedEpochAndAKeyframeFirst) {
    makeMedia(true);
    EXPECT_FALSE(run(media->deliverDatagramVideo(videoFrame(true), 1))->value.value());  // nothing applied
    announce(1);
    settle(context);
    // The datagram lane takes its epoch from the applied configuration.
    EXPECT_EQ(media->videoDatagrams()->configurationEpoch(), 1u);

    EXPECT_EQ(mediaCode(run(media->deliverDatagramVideo(videoFrame(false), 1))->error), Code::invalidFrame);
    EXPECT_TRUE(media->receiverNeedsVideoKeyframe());
    EXPECT_TRUE(run(media->deliverDatagramVideo(videoFrame(true, 5'000, 2), 1))->value.value());
    EXPECT_TRUE(run(media->deliverDatagramVideo(videoFrame(false, 700, 3), 1))->value.value());
    EXPECT_FALSE(run(media->deliverDatagramVideo(videoFrame(true), 2))->value.value());  // not applied
    ASSERT_EQ(deliveredVideo.size(), 2u);
    EXPECT_EQ(deliveredVideo[0], videoFrame(true, 5'000, 2));
    EXPECT_EQ(deliveredVideo[1], videoFrame(false, 700, 3));

    // A new configuration asks for a keyframe again.
    announce(2);
    settle(context);
    EXPECT_EQ(mediaCode(run(media->deliverDatagramVideo(videoFrame(false), 2))->error), Code::invalidFrame);
}

TEST_F(MediaReceiving, AFrameWhoseEpochEndsWhileItsHandlerRunsIsAnsweredFalse) {
    makeMedia(true);
    announce(1);
    settle(context);
    // The gate holds the video handler open, so the delivery stays in flight while epoch 2 is
    // announced.
    videoHandlerGate = platform::Waiter<void>::make();
    auto delivering = run(media->deliverDatagramVideo(videoFrame(true), 1));
    EXPECT_FALSE(delivering->done);
    EXPECT_EQ(media->deliveryTaskCount(), 1u);
    announce(2);  // the receiver is applying epoch 2 now; its application waits for the delivery
    std::exchange(videoHandlerGate, nullptr)->resume();
    settle(context);
    ASSERT_TRUE(delivering->done && !delivering->error);
    // The handler did receive the frame (one was delivered), but the call answers false because
    // epoch 1 ended while it ran. The application of epoch 2, which was waiting on this delivery,
    // then completes and is acknowledged, giving two acknowledgments.
    EXPECT_FALSE(delivering->value.value());
    EXPECT_EQ(deliveredVideo.size(), 1u);
    EXPECT_EQ(media->deliveryTaskCount(), 0u);
    EXPECT_EQ(videoAcknowledgments().size(), 2u);
}

TEST_F(MediaReceiving, DatagramAudioFollowsTheAudioStateAndAnnouncesPlaybackResets) {
    audioCodec = true;
    audioDatagrams = true;
    makeMedia(false);
    const auto configuration =
        olvista::QUICAudioConfiguration(1, olvista::SystemAudioCodec::linearPCMInt16, 48'000, 2, 1'000);
    EXPECT_TRUE(run(media->receive(QUICControlMessage{configuration}))->value.value());
    settle(context);
    ASSERT_EQ(appliedAudio.size(), 1u);
    EXPECT_EQ(media->audioDatagrams()->configuration(), configuration);
    EXPECT_TRUE(media->audioDatagrams()->delivery());

    olvista::QUICAudioDatagramOutput output;
    // The 480 frames of two-channel 16-bit samples take 480 × 2 × 2 = 1,920 bytes.
    output.frame = olvista::AudioFramePayload{1'000, 0, 48'000, 2, 480, std::vector<std::uint8_t>(1'920, 1)};
    output.resetsPlayback = true;
    // A datagram output that resets playback triggers one playback reset before its frame is
    // delivered.
    run(media->deliverDatagramAudio(output, 1));
    EXPECT_EQ(playbackResets, 1);
    ASSERT_EQ(deliveredAudio.size(), 1u);
    EXPECT_EQ(deliveredAudio[0], output.frame);

    // The host said audio changed: the epochs it had are over, and their audio is dropped.
    run(media->receiveSystemAudioState(false, std::nullopt));
    // The audio state change retires epoch 1, which was the applied epoch.
    EXPECT_EQ(media->retiredAudioEpoch(), 1u);
    EXPECT_TRUE(media->audioDatagrams()->isRetired());
    // A frame of the retired epoch is dropped entirely: nothing is delivered and no playback reset
    // occurs, even though resetsPlayback is still set.
    run(media->deliverDatagramAudio(output, 1));
    EXPECT_EQ(deliveredAudio.size(), 1u);
    EXPECT_EQ(playbackResets, 1);
}

// The audio state change comes first, so epoch 1 is already retired when its configuration
// arrives. The configuration is still applied and acknowledged as the last control message, but
// the lane is retired and drops its frames.
TEST_F(MediaReceiving, AnAudioConfigurationOfARetiredEpochIsAcknowledgedButReceivesNothing) {
    audioCodec = true;
    audioDatagrams = true;
    makeMedia(false);
    run(media->receiveSystemAudioState(false, std::nullopt));
    const auto configuration =
        olvista::QUICAudioConfiguration(1, olvista::SystemAudioCodec::linearPCMInt16, 48'000, 2, 1'000);
    EXPECT_TRUE(run(media->receive(QUICControlMessage{configuration}))->value.value());
    settle(context);
    EXPECT_EQ(media->retiredAudioEpoch(), 1u);
    ASSERT_EQ(appliedAudio.size(), 1u);
    ASSERT_FALSE(controls.empty());
    const auto* ack =
        std::get_if<QUICControlMessage::AudioConfigurationAcknowledgment>(&controls.back().value);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->epoch, 1u);
    EXPECT_TRUE(media->audioDatagrams()->isRetired());
    olvista::QUICAudioDatagramOutput output;
    output.frame = olvista::AudioFramePayload{1'000, 0, 48'000, 2, 480, std::vector<std::uint8_t>(1'920, 1)};
    run(media->deliverDatagramAudio(output, 1));
    EXPECT_TRUE(deliveredAudio.empty());
}

TEST_F(MediaReceiving, ReliableVideoRecordsAreDeliveredByteForByteUnderTheEpochChecks) {
    makeMedia(false);
    announce(1);
    settle(context);
    const auto header = hostHeader(olvista::QUICStreamKind::video);
    olvista::QUICReliableRecordEncoder encoder(header, olvista::QUICStreamOpener::host);
    encoder.authorizeAfterAuthentication();
    auto record = [&](const olvista::VideoFramePayload& frame, std::uint64_t epoch) {
        return encoder.encode(olvista::QUICReliableRecordKind::video,
                              olvista::QUICVideoPacketCodec::encode(frame), epoch);
    };
    auto script = std::make_shared<ScriptedStream>();
    const auto keyframe = videoFrame(true, 150'000, 4);
    // The 150,000-byte keyframe is split into 65,536 + 65,536 + 18,928 bytes plus the record
    // header, so the connection has to reassemble one record from three reads.
    auto big = record(keyframe, 1);
    // One record across three reads, then a delta frame in the same read as nothing else.
    script->chunks.emplace_back(big.begin(), big.begin() + 65'536);
    script->chunks.emplace_back(big.begin() + 65'536, big.begin() + 131'072);
    script->chunks.emplace_back(big.begin() + 131'072, big.end());
    script->chunks.push_back(record(videoFrame(false, 900, 5), 1));
    // acceptStream reads until the script runs out of chunks. Ending cleanly leaves no error and
    // finishes the stream without cancelling it.
    auto accepted = run(media->acceptStream(header, ScriptedStream::of(script)));
    ASSERT_TRUE(accepted->done);
    EXPECT_FALSE(accepted->error);
    ASSERT_EQ(deliveredVideo.size(), 2u);
    EXPECT_EQ(deliveredVideo[0], keyframe);
    EXPECT_EQ(deliveredVideo[1], videoFrame(false, 900, 5));
    EXPECT_TRUE(script->finished);
}

// Each case builds a fresh connection with epoch 1 applied, then feeds one record. A delta frame
// first fails with a media error. A record for epoch 2 fails with a stream error. In both cases
// nothing is delivered, the stream is cancelled and finished, and exactly one failure is reported.
TEST_F(MediaReceiving, AReliableStreamFailsOnADeltaFirstOrAFutureEpoch) {
    struct Case {
        const char* name;
        bool keyframe;
        std::uint64_t epoch;
        std::optional<Code> mediaError;
        std::optional<StreamCode> streamError;
    };
    const Case cases[] = {
        {"delta frame first", false, 1, Code::invalidFrame, std::nullopt},
        {"future epoch", true, 2, std::nullopt, StreamCode::invalidConfigurationEpoch},
    };
    for (const auto& c : cases) {
        // The fixture's record lists persist across loop iterations, so they are cleared before
        // each case is counted.
        failures.clear();
        deliveredVideo.clear();
        makeMedia(false);
        announce(1);
        settle(context);
        const auto header = hostHeader(olvista::QUICStreamKind::video);
        olvista::QUICReliableRecordEncoder encoder(header, olvista::QUICStreamOpener::host);
        encoder.authorizeAfterAuthentication();
        auto script = std::make_shared<ScriptedStream>();
        script->chunks.push_back(encoder.encode(olvista::QUICReliableRecordKind::video,
                                                olvista::QUICVideoPacketCodec::encode(videoFrame(c.keyframe)),
                                                c.epoch));
        auto accepted = run(media->acceptStream(header, ScriptedStream::of(script)));
        if (c.mediaError) {
            EXPECT_EQ(mediaCode(accepted->error), c.mediaError) << c.name;
        } else {
            EXPECT_EQ(errorCode<olvista::QUICReliableStreamError>(accepted->error), c.streamError) << c.name;
        }
        EXPECT_TRUE(deliveredVideo.empty()) << c.name;
        EXPECT_TRUE(script->cancelled && script->finished) << c.name;
        EXPECT_EQ(failures.size(), 1u) << c.name;
        // Closes this case's connection before the next iteration builds another one.
        run(media->close());
    }
}

TEST_F(MediaReceiving, ReliableAudioSilenceArrivesAsSilentSamplesAndRetiredEpochsAreSkipped) {
    audioCodec = true;
    makeMedia(false);
    const auto configuration =
        olvista::QUICAudioConfiguration(1, olvista::SystemAudioCodec::linearPCMInt16, 48'000, 2, 1'000);
    run(media->receive(QUICControlMessage{configuration}));
    settle(context);
    const auto header = hostHeader(olvista::QUICStreamKind::audio);
    olvista::QUICReliableRecordEncoder encoder(header, olvista::QUICStreamOpener::host);
    encoder.authorizeAfterAuthentication();
    olvista::QUICAudioTimelineSender timeline(configuration, generation);
    // A 480-frame span made by the timeline sender with its flag set, paired with no sample data.
    // After decoding, it arrives as 480 frames of zero bytes.
    auto silence = olvista::QUICAudioPacket(timeline.makeSpan(480, true, generation), {});
    auto script = std::make_shared<ScriptedStream>();
    script->chunks.push_back(encoder.encode(olvista::QUICReliableRecordKind::audio,
                                            olvista::QUICAudioPacketCodec::encode(silence, configuration, 1),
                                            1));
    run(media->acceptStream(header, ScriptedStream::of(script)));
    ASSERT_EQ(deliveredAudio.size(), 1u);
    // 480 frames × 2 channels × 2 bytes of silence give 1,920 zero bytes, stamped with the
    // configuration's presentation timestamp of 1,000.
    EXPECT_EQ(deliveredAudio[0].encodedData, std::vector<std::uint8_t>(1'920, 0));
    EXPECT_EQ(deliveredAudio[0].presentationTimestamp, 1'000u);
    EXPECT_EQ(deliveredAudio[0].frameCount, 480u);
}

// With the datagram lane negotiated and no audio codec, host-opened video and audio streams are
// both refused with invalidConfiguration, and each is cancelled and finished.
TEST_F(MediaReceiving, InboundStreamsThatDoNotBelongHereAreRefused) {
    audioCodec = false;
    makeMedia(true);
    for (const auto kind : {olvista::QUICStreamKind::video, olvista::QUICStreamKind::audio}) {
        auto script = std::make_shared<ScriptedStream>();
        auto accepted = run(media->acceptStream(hostHeader(kind), ScriptedStream::of(script)));
        EXPECT_EQ(mediaCode(accepted->error), Code::invalidConfiguration);
        EXPECT_TRUE(script->cancelled && script->finished);
    }
}

}  // namespace
}  // namespace kestrand
