/*
 * Tests a media connection from the sending side, along with its lifecycle. Coverage includes
 * handler installation; entry checks for uninstalled, stale and closed states; the video
 * configuration barrier, which holds frames until the client acknowledges an epoch and then until
 * a keyframe; coalescing of keyframe requests while a send is in flight; and the two transports,
 * datagram fragments and records on a host-opened stream. It also covers inbound control bodies
 * and close. Tests move the barrier with configure, acknowledge and configureAndAcknowledge, and
 * move the clock with advance. videoReadyCount counts keyframe requests made to the source, while
 * controls, datagrams.sent, opened and feedback record what the connection emitted.
 */
#include <gtest/gtest.h>

#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICVideoConfigurationBarrierError.hpp"
#include "olvista/quic-media/QUICVideoPacketCodec.hpp"
#include "olvista/quic-session/QUICControlError.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"
#include "tests/kestrand/quic-media/MediaConnectionFixture.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using namespace std::chrono_literals;
using Code = QUICMediaConnectionError::Code;
using olvista::QUICControlMessage;
using olvista::QUICStreamKind;

using MediaConnection = MediaConnectionFixture;

// A second start is refused with invalidConfiguration and leaves the first handlers installed. The
// datagram video lane exists only when makeMedia is given true.
TEST_F(MediaConnection, StartInstallsHandlersOnceAndBuildsOnlyTheNegotiatedLane) {
    makeMedia(true);
    ASSERT_TRUE(media->videoDatagrams());
    auto second = run(media->start(handlers()));
    EXPECT_EQ(mediaCode(second->error), Code::invalidConfiguration);
    EXPECT_TRUE(media->hasHandlers());

    run(media->close());
    makeMedia(false);
    EXPECT_FALSE(media->videoDatagrams());
}

// Before start, every entry point fails with handlersNotInstalled. While the session is not
// current, sends fail with staleGeneration. After close, every entry point fails with closed.
TEST_F(MediaConnection, OperationsBeforeStartAfterCloseAndWhenStale) {
    makeMedia(true, false);
    EXPECT_EQ(mediaCode(run(media->configureVideo(streamConfig(), std::nullopt))->error),
              Code::handlersNotInstalled);
    EXPECT_EQ(mediaCode(run(media->sendVideo(videoFrame(true), std::nullopt))->error),
              Code::handlersNotInstalled);
    EXPECT_EQ(
        mediaCode(run(media->receive(QUICControlMessage{
                          olvista::ControlMessage::make<olvista::ControlMessage::Kind::requestKeyframe>()}))
                      ->error),
        Code::handlersNotInstalled);
    run(media->start(handlers()));

    // The flag is restored before close, so closing runs against a current session.
    current = false;
    EXPECT_EQ(errorCode<olvista::QUICReliableStreamError>(
                  run(media->sendVideo(videoFrame(true), std::nullopt))->error),
              olvista::QUICReliableStreamError::Code::staleGeneration);
    current = true;

    run(media->close());
    // An ordinary control message is no media body, but the entry checks come first.
    EXPECT_EQ(
        mediaCode(run(media->receive(QUICControlMessage{
                          olvista::ControlMessage::make<olvista::ControlMessage::Kind::requestKeyframe>()}))
                      ->error),
        Code::closed);
    EXPECT_EQ(mediaCode(run(media->sendVideo(videoFrame(true), std::nullopt))->error), Code::closed);
}

// The configuring call stays pending until the acknowledgment arrives. Frames before that are
// dropped with false and send nothing. The acknowledgment completes the call, sets the lane's
// epoch and asks the source for exactly one keyframe. Until that keyframe is sent, delta frames
// are dropped.
TEST_F(MediaConnection, FramesWaitForTheAcknowledgmentThenTheFirstKeyframe) {
    makeMedia(true);
    EXPECT_FALSE(run(media->sendVideo(videoFrame(true), std::nullopt))->value.value());  // unconfigured

    auto [call, epoch] = configure();
    ASSERT_EQ(epoch, 1u);
    EXPECT_FALSE(call->done);
    EXPECT_TRUE(media->isAwaitingVideoAcknowledgment());
    EXPECT_FALSE(run(media->sendVideo(videoFrame(true), std::nullopt))->value.value());  // before the ack
    EXPECT_TRUE(datagrams.sent.empty());
    EXPECT_EQ(videoReadyCount, 0);

    auto ack = acknowledge(epoch);
    EXPECT_TRUE(ack->value.value());
    EXPECT_TRUE(call->done && !call->error);
    EXPECT_EQ(videoReadyCount, 1);
    EXPECT_EQ(media->videoDatagrams()->configurationEpoch(), epoch);

    EXPECT_FALSE(run(media->sendVideo(videoFrame(false), std::nullopt))->value.value());  // keyframe owed
    EXPECT_TRUE(run(media->sendVideo(videoFrame(true), std::nullopt))->value.value());
    // Once the keyframe has gone, deltas pass, and no further keyframe request is made.
    EXPECT_TRUE(run(media->sendVideo(videoFrame(false, 500, 2), std::nullopt))->value.value());
    EXPECT_EQ(videoReadyCount, 1);
}

// While epoch 1 awaits its acknowledgment, the configurations with widths 1280 and 640 only wait,
// so just one control message has been sent. Acknowledging epoch 1 announces only the newest, 640,
// as epoch 2. The source is asked for a keyframe only after epoch 2 is acknowledged.
TEST_F(MediaConnection, OnlyTheNewestOfSeveralPendingConfigurationsIsAnnounced) {
    makeMedia(true);
    auto [first, epoch] = configure(1920);
    run(media->configureVideo(streamConfig(1280), std::nullopt));
    run(media->configureVideo(streamConfig(640), std::nullopt));
    EXPECT_EQ(controls.size(), 1u);
    acknowledge(epoch);
    ASSERT_EQ(controls.size(), 2u);
    const auto& second = std::get<olvista::QUICVideoConfiguration>(controls.back().value);
    EXPECT_EQ(second.epoch(), 2u);
    EXPECT_EQ(second.configuration().width, 640);
    EXPECT_EQ(videoReadyCount, 0);
    acknowledge(2);
    EXPECT_TRUE(first->done && !first->error);
    EXPECT_EQ(videoReadyCount, 1);
}

// An acknowledgment for the wrong epoch is rejected by the barrier with unexpectedEpoch. It leaves
// the sender awaiting an acknowledgment and the caller pending, so the correct acknowledgment
// still completes it.
TEST_F(MediaConnection, RefusedAcknowledgmentsLeaveTheBarrierWaiting) {
    makeMedia(true);
    auto [call, epoch] = configure();
    using BarrierCode = olvista::QUICVideoConfigurationBarrierError::Code;
    EXPECT_EQ(errorCode<olvista::QUICVideoConfigurationBarrierError>(acknowledge(epoch + 1)->error),
              BarrierCode::unexpectedEpoch);
    EXPECT_FALSE(call->done);
    EXPECT_EQ(media->videoSender().state(),
              olvista::QUICVideoConfigurationSender::State::awaitingAcknowledgment);
    EXPECT_TRUE(acknowledge(epoch)->value.value());
    EXPECT_TRUE(call->done);
}

// A client that never acknowledges holds nothing up: the configuring caller returns after its
// bounded wait, frames are dropped, inbound control still runs, and a late acknowledgment works.
TEST_F(MediaConnection, AClientThatNeverAcknowledgesHoldsUpNoCaller) {
    makeMedia(true);
    auto [call, epoch] = configure();
    EXPECT_FALSE(call->done);
    advance(QUICMediaConnection::defaultConfigurationCallerWait);
    EXPECT_TRUE(call->done && !call->error);
    // After its caller has returned, the configuration keeps running: frames are still dropped,
    // and a keyframe request in a control message is answered false.
    EXPECT_TRUE(media->isConfiguringVideo());
    EXPECT_FALSE(run(media->sendVideo(videoFrame(true), std::nullopt))->value.value());
    EXPECT_FALSE(run(media->receive(QUICControlMessage{
                         olvista::ControlMessage::make<olvista::ControlMessage::Kind::requestKeyframe>()}))
                     ->value.value());
    auto another = run(media->configureVideo(streamConfig(1280), std::nullopt));
    EXPECT_TRUE(another->done);  // the running configuration takes it

    // Epoch + 1 carries the 1280 configuration taken over by the running configuration. Only after
    // both acknowledgments does configuring end, with a single keyframe request.
    acknowledge(epoch);
    acknowledge(epoch + 1);
    EXPECT_FALSE(media->isConfiguringVideo());
    EXPECT_EQ(videoReadyCount, 1);
    EXPECT_TRUE(run(media->sendVideo(videoFrame(true), std::nullopt))->value.value());
}

// Closing while the configuration still waits for its acknowledgment, after its caller has
// returned, removes the configuration task and reports no failure.
TEST_F(MediaConnection, CloseWhileWaitingForTheAcknowledgmentReleasesTheConfiguration) {
    makeMedia(true);
    auto [call, epoch] = configure();
    advance(QUICMediaConnection::defaultConfigurationCallerWait);
    ASSERT_TRUE(call->done);
    run(media->close());
    EXPECT_TRUE(media->didClose());
    EXPECT_FALSE(media->hasVideoConfigurationTask());
    EXPECT_TRUE(failures.empty());  // closing is not a failure
}

// Cancelling the caller that started the configuration ends that call with a cancellation error,
// reports one failure and closes the connection.
TEST_F(MediaConnection, CancellingTheFirstConfiguringCallerFailsOnceAndCloses) {
    makeMedia(true);
    auto [call, epoch] = configure();
    call->task.cancel();
    settle(context);
    settle(context);
    EXPECT_TRUE(call->done);
    EXPECT_TRUE(isCancelled(call->error));
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_TRUE(media->didClose());
}

// The configuration made with source generation 5 becomes current. A configuration with older
// generation 4, or with none, is ignored, so no second announcement goes out. A frame is sent only
// when it carries generation 5.
TEST_F(MediaConnection, SourceGenerationsOrderConfigurationsAndFrames) {
    makeMedia(true);
    auto first = run(media->configureVideo(streamConfig(), 5));
    acknowledge(1);
    EXPECT_TRUE(first->done);
    run(media->configureVideo(streamConfig(), 4));             // older: ignored
    run(media->configureVideo(streamConfig(), std::nullopt));  // none while one is current: ignored
    EXPECT_EQ(controls.size(), 1u);
    EXPECT_FALSE(run(media->sendVideo(videoFrame(true), 4))->value.value());
    EXPECT_FALSE(run(media->sendVideo(videoFrame(true), std::nullopt))->value.value());
    EXPECT_TRUE(run(media->sendVideo(videoFrame(true), 5))->value.value());
}

TEST_F(MediaConnection, FramesDroppedBehindAFrameInFlightAskForOneKeyframeWhenItHasGone) {
    makeMedia(true);
    configureAndAcknowledge();
    ASSERT_EQ(videoReadyCount, 1);
    // Held sends leave the first frame in flight, so every later frame lands behind it.
    datagrams.holdsSends = true;
    auto inFlight = run(media->sendVideo(videoFrame(true), std::nullopt));
    EXPECT_FALSE(inFlight->done);

    EXPECT_FALSE(run(media->sendVideo(videoFrame(false, 100, 2), std::nullopt))->value.value());
    EXPECT_TRUE(media->needsVideoKeyframe());
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(run(media->sendVideo(videoFrame(true, 100, 3 + i), std::nullopt))->value.value());
    }
    EXPECT_EQ(videoReadyCount, 1);
    // The 21 drops are the one delta frame plus the 20 keyframes, and none of them adds a keyframe
    // request while the send is in flight.
    EXPECT_EQ(media->framesDroppedBehindSendCount(), 21u);

    while (!inFlight->done) {
        datagrams.releaseAll();
        settle(context);
    }
    EXPECT_TRUE(inFlight->value.value());
    // When the in-flight send completes, one keyframe request covers all 21 drops. The next delta
    // is then dropped, because that keyframe is owed, and the keyframe after it goes out without
    // another request.
    EXPECT_EQ(videoReadyCount, 2);  // one request for all of them, now that the path is free
    datagrams.holdsSends = false;
    EXPECT_FALSE(run(media->sendVideo(videoFrame(false, 100, 40), std::nullopt))->value.value());
    EXPECT_TRUE(run(media->sendVideo(videoFrame(true, 100, 41), std::nullopt))->value.value());
    EXPECT_EQ(videoReadyCount, 2);
}

// A path six frame intervals slow per frame, and a source that answers every keyframe request
// with a keyframe: without coalescing every keyframe that lands behind a frame in flight asks for
// another one.
TEST_F(MediaConnection, ASlowPathCannotBecomeAKeyframeStorm) {
    makeMedia(true);
    configureAndAcknowledge();
    int requested = 0;
    int keyframesOffered = 0;
    int sent = 0;
    datagrams.holdsSends = true;
    std::shared_ptr<Launched<bool>> inFlight;
    constexpr int frameCount = 600;
    constexpr int intervalsPerSend = 6;
    for (int offer = 0; offer < frameCount; ++offer) {
        // The source answers each new request with one keyframe. requested remembers how many
        // requests it has already answered.
        const bool keyframe = requested < videoReadyCount;
        if (keyframe) {
            requested = videoReadyCount;
            ++keyframesOffered;
        }
        auto call = run(media->sendVideo(videoFrame(keyframe, 100, 10 + offer), std::nullopt));
        // A call left pending is the one whose datagrams are held. Calls that drop their frame
        // complete immediately.
        if (!call->done) {
            inFlight = call;
        }
        // Every sixth offer drains the send in flight. For example, offer 0 is a keyframe
        // answering the configuration's request and goes in flight. Offers 1 to 5 are dropped
        // behind it. The send is drained after offer 5, one request follows, and offer 6 becomes
        // the next keyframe. That gives 600 / 6 = 100 frames sent.
        if (offer % intervalsPerSend == intervalsPerSend - 1 && inFlight) {
            while (!inFlight->done) {
                datagrams.releaseAll();
                settle(context);
            }
            sent += inFlight->value.value_or(false) ? 1 : 0;
            inFlight.reset();
        }
    }
    // Asking at every such drop, the answering keyframe lands behind the same send, is dropped and
    // asks again: five requests and keyframes per frame sent on this path. Here: one.
    std::printf("slow path: %d frames offered, %d sent, %d keyframe requests, %d keyframes encoded\n",
                frameCount, sent, videoReadyCount, keyframesOffered);
    EXPECT_EQ(sent, frameCount / intervalsPerSend);
    EXPECT_LE(videoReadyCount, sent + 1);
    EXPECT_LE(keyframesOffered, sent + 1);
    if (inFlight) {
        datagrams.holdsSends = false;
        while (!inFlight->done) {
            datagrams.releaseAll();
            settle(context);
        }
    }
}

// The frame is sent as fragments of at most 1,200 bytes. Every fragment carries the acknowledged
// epoch, frame sequence 0 and the session identifier, and fragment indices count up from 0 in send
// order. Concatenating their data gives back the encoded packet, and one Sent feedback event
// reports the 10,000-byte keyframe.
TEST_F(MediaConnection, FirstDatagramFrameGoesOutWithinTheUsableSize) {
    makeMedia(true);
    const auto epoch = configureAndAcknowledge();
    const auto frame = videoFrame(true, 10'000);
    ASSERT_TRUE(run(media->sendVideo(frame, std::nullopt))->value.value());
    ASSERT_FALSE(datagrams.sent.empty());
    const auto limits = QUICVideoDatagramConnection::defaultLimits();
    std::vector<std::uint8_t> packet;
    for (std::size_t i = 0; i < datagrams.sent.size(); ++i) {
        EXPECT_LE(datagrams.sent[i].size(), 1'200u);
        const auto datagram = olvista::QUICDatagramCodec::decode(datagrams.sent[i], limits);
        EXPECT_EQ(datagram.metadata.configurationEpoch, epoch);
        EXPECT_EQ(datagram.metadata.frameSequenceNumber, 0u);
        EXPECT_EQ(datagram.metadata.sessionIdentifier, sessionIdentifier);
        EXPECT_EQ(datagram.fragmentIndex, i);
        packet.insert(packet.end(), datagram.encodedData.begin(), datagram.encodedData.end());
    }
    EXPECT_EQ(olvista::QUICVideoPacketCodec::decode(packet), frame);
    ASSERT_EQ(feedback.size(), 1u);
    const auto& sent = std::get<QUICVideoDatagramFeedbackEvent::Sent>(feedback[0].value).frame;
    EXPECT_EQ(sent.encodedByteCount, 10'000);
    EXPECT_TRUE(sent.isKeyframe);
}

TEST_F(MediaConnection, WithoutDatagramsFramesGoAsRecordsOnOneHostVideoStream) {
    makeMedia(false);
    const auto epoch = configureAndAcknowledge();
    // A record of 150,000 bytes: 24 header bytes, then a video packet of 13 + 149,963 bytes.
    ASSERT_TRUE(run(media->sendVideo(videoFrame(true, 149'963), std::nullopt))->value.value());
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(openedHeaders[0].kind(), QUICStreamKind::video);
    EXPECT_EQ(openedHeaders[0].opener(), olvista::QUICStreamOpener::host);
    std::vector<std::size_t> sizes;
    for (const auto& write : opened[0]->writes) {
        sizes.push_back(write.size());
    }
    // After the first 48-byte write, the 150,000-byte record goes out in 64 KiB writes: 65,536 +
    // 65,536 + 18,928 = 150,000.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{48, 65'536, 65'536, 18'928}));
    // The record starts at the second write, so its header is decoded from the front of writes[1].
    const auto recordHeader =
        olvista::QUICReliableStreamCodec::decodeRecordHeader(std::span<const std::uint8_t>(
            opened[0]->writes[1].data(), olvista::QUICReliableStreamCodec::recordHeaderByteCount));
    EXPECT_EQ(recordHeader.configurationEpoch(), epoch);
    // The next frame reuses the same stream, and its whole record of 24 + 13 + 100 = 137 bytes
    // goes out as a single fifth write.
    ASSERT_TRUE(run(media->sendVideo(videoFrame(false, 100, 2), std::nullopt))->value.value());
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]->writes.size(), 5u);
    EXPECT_EQ(opened[0]->writes.back().size(), 24u + 13u + 100u);
}

TEST_F(MediaConnection, AFailedSendIsReportedOnceThenClosesThenRethrows) {
    makeMedia(false);
    configureAndAcknowledge();
    // Encoding fails with invalidPacket. The failure is reported once, and the connection closes.
    // A later send fails with closed and does not add a second failure report.
    auto frame = videoFrame(true, olvista::QUICVideoPacketCodec::maximumEncodedByteCount);
    frame.encodedData.push_back(0);  // one byte over the packet limit
    auto sent = run(media->sendVideo(frame, std::nullopt));
    EXPECT_EQ(errorCode<olvista::QUICVideoPacketError>(sent->error),
              olvista::QUICVideoPacketError::Code::invalidPacket);
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_TRUE(media->didClose());
    EXPECT_EQ(mediaCode(run(media->sendVideo(videoFrame(true), std::nullopt))->error), Code::closed);
    EXPECT_EQ(failures.size(), 1u);
}

TEST_F(MediaConnection, InboundBodiesAtTheHost) {
    makeMedia(false);
    const auto epoch = configureAndAcknowledge();
    struct Case {
        const char* name;
        QUICControlMessage message;
        std::optional<Code> code;
        std::optional<bool> handled;
    };
    // Without the datagram lane or audio, only ordinary control and transfer authorization are
    // accepted, and both are answered false. Every media body fails with unexpectedControl.
    const std::vector<Case> cases = {
        {"ordinary control",
         QUICControlMessage{olvista::ControlMessage::make<olvista::ControlMessage::Kind::requestKeyframe>()},
         std::nullopt, false},
        {"transfer authorization", QUICControlMessage{QUICControlMessage::TransferAuthorization{}},
         std::nullopt, false},
        {"configuration", QUICControlMessage{olvista::QUICVideoConfiguration(0, 2, streamConfig())},
         Code::unexpectedControl, std::nullopt},
        {"receipt without the lane", QUICControlMessage{olvista::QUICVideoFrameReceipt(0, epoch, 0)},
         Code::unexpectedControl, std::nullopt},
        {"keyframe request without the lane", QUICControlMessage{olvista::QUICVideoKeyframeRequest(0, epoch)},
         Code::unexpectedControl, std::nullopt},
        {"audio acknowledgment without audio",
         QUICControlMessage{QUICControlMessage::AudioConfigurationAcknowledgment{1}}, Code::unexpectedControl,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto received = run(media->receive(c.message));
        ASSERT_TRUE(received->done);
        if (c.code) {
            EXPECT_EQ(mediaCode(received->error), c.code);
        } else {
            EXPECT_EQ(received->value, c.handled);
        }
    }
    // A pulled-window body without the feature.
    auto pulled = run(media->receive(QUICControlMessage{olvista::QUICVideoFrameReceipt(9, 1, 0)}));
    EXPECT_EQ(errorCode<olvista::QUICControlError>(pulled->error),
              olvista::QUICControlError::Code::featureNotNegotiated);
}

TEST_F(MediaConnection, ReceiptsAndKeyframeRequestsReachTheVideoLane) {
    makeMedia(true);
    const auto epoch = configureAndAcknowledge();
    ASSERT_TRUE(run(media->sendVideo(videoFrame(true), std::nullopt))->value.value());
    // The receipt arrives 10 ms after the keyframe was sent, so the keyframe flight records a
    // round trip of 10 ms = 10,000,000 ns.
    advance(10ms);
    EXPECT_TRUE(
        run(media->receive(QUICControlMessage{olvista::QUICVideoFrameReceipt(0, epoch, 0)}))->value.value());
    ASSERT_EQ(feedback.size(), 2u);
    EXPECT_EQ(feedback[1], QUICVideoDatagramFeedbackEvent::receipted(epoch, 0, manual.now()));
    EXPECT_EQ(media->videoDatagrams()->keyframeFlight().roundTripNanoseconds, 10'000'000u);

    const int before = videoReadyCount;
    // The first keyframe request asks the source once and marks a keyframe owed. A second request
    // within the hold adds no further request.
    EXPECT_TRUE(
        run(media->receive(QUICControlMessage{olvista::QUICVideoKeyframeRequest(0, epoch)}))->value.value());
    EXPECT_EQ(videoReadyCount, before + 1);
    EXPECT_TRUE(media->needsVideoKeyframe());
    // A second request within the hold adds no keyframe.
    EXPECT_TRUE(
        run(media->receive(QUICControlMessage{olvista::QUICVideoKeyframeRequest(0, epoch)}))->value.value());
    EXPECT_EQ(videoReadyCount, before + 1);
}

// While a new configuration awaits its acknowledgment, the lane's keyframe request only marks a
// keyframe as owed. The source is asked once, when the new epoch is acknowledged.
TEST_F(MediaConnection, TheLanesKeyframeRequestWhileConfiguringOnlyMarksTheKeyframeOwed) {
    makeMedia(true);
    const auto epoch = configureAndAcknowledge();
    ASSERT_TRUE(run(media->sendVideo(videoFrame(true), std::nullopt))->value.value());
    auto [call, next] = configure(1280);
    EXPECT_TRUE(media->isConfiguringVideo());
    const int before = videoReadyCount;
    EXPECT_TRUE(
        run(media->receive(QUICControlMessage{olvista::QUICVideoKeyframeRequest(0, epoch)}))->value.value());
    EXPECT_TRUE(media->needsVideoKeyframe());
    EXPECT_EQ(videoReadyCount, before);
    acknowledge(next);
    EXPECT_EQ(videoReadyCount, before + 1);  // the configuration's own request
}

// The media connection finishes its reports and closes for a cancelled caller without changing how
// that caller's own later waits react to cancellation.
TEST_F(MediaConnection, CallersKeepTheirOwnCancellationSetting) {
    makeMedia(true);
    auto checked = run([](std::shared_ptr<QUICMediaConnection> media) -> asio::awaitable<bool> {
        auto receiving = media->receive(QUICControlMessage{
            olvista::ControlMessage::make<olvista::ControlMessage::Kind::requestKeyframe>()});
        co_await std::move(receiving);
        // Called with no argument, throw_if_cancelled returns the coroutine's current setting,
        // which asio starts as true. A true result shows that receive left the caller's setting
        // unchanged.
        co_return co_await asio::this_coro::throw_if_cancelled();
    }(media));
    EXPECT_TRUE(checked->value.value_or(false));
}

// While the session is not current, even a video acknowledgment fails with staleGeneration, just
// like an ordinary control message.
TEST_F(MediaConnection, AStaleSessionRefusesEveryBody) {
    makeMedia(true);
    current = false;
    for (const auto& message :
         {QUICControlMessage{olvista::ControlMessage::make<olvista::ControlMessage::Kind::requestKeyframe>()},
          QUICControlMessage{QUICControlMessage::VideoConfigurationAcknowledgment{1, 0}}}) {
        EXPECT_EQ(errorCode<olvista::QUICReliableStreamError>(run(media->receive(message))->error),
                  olvista::QUICReliableStreamError::Code::staleGeneration);
    }
    current = true;
}

// At the host, inbound video and audio streams are refused with invalidConfiguration and both
// cancelled and finished. The refusal does not mark the connection as failed.
TEST_F(MediaConnection, InboundMediaStreamsAreRefusedAndCancelled) {
    makeMedia(false);
    for (auto kind : {QUICStreamKind::video, QUICStreamKind::audio}) {
        auto record = std::make_shared<RecordedStream>();
        const olvista::QUICStreamHeader header(kind, olvista::QUICStreamOpener::host, sessionIdentifier, 3,
                                               olvista::QUICReliableStreamCodec::zeroIdentifier);
        auto accepted = run(media->acceptStream(header, recordingStream(record)));
        EXPECT_EQ(mediaCode(accepted->error), Code::invalidConfiguration);
        EXPECT_TRUE(record->cancelled);
        EXPECT_TRUE(record->finished);
    }
    EXPECT_FALSE(media->hasFailed());
}

// Two concurrent closes both complete. The configuration still waiting for its acknowledgment ends
// with closed, no failure is reported, and every table is emptied. The opened video stream is
// cancelled and finished, the registry is closed, and a third close completes at once.
TEST_F(MediaConnection, CloseIsIdempotentAndLeavesEveryTableEmpty) {
    makeMedia(false);
    configureAndAcknowledge();
    ASSERT_TRUE(run(media->sendVideo(videoFrame(true), std::nullopt))->value.value());
    auto [call, epoch] = configure(1280);
    EXPECT_TRUE(media->isAwaitingVideoAcknowledgment());

    auto first = launch(context, media->close());
    auto second = launch(context, media->close());
    settle(context);
    EXPECT_TRUE(first->done);
    EXPECT_TRUE(second->done);
    EXPECT_EQ(mediaCode(call->error), Code::closed);  // the waiting configuration ends with closed
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(media->sendTaskCount(), 0u);
    EXPECT_EQ(media->sendingStreamCount(), 0u);
    EXPECT_FALSE(media->hasVideoConfigurationTask());
    EXPECT_FALSE(media->hasHandlers());
    EXPECT_TRUE(media->registry().isClosed());
    EXPECT_TRUE(opened[0]->cancelled && opened[0]->finished);
    EXPECT_TRUE(run(media->close())->done);
    (void)epoch;
}

TEST_F(MediaConnection, ACloseWhoseFirstCallerIsCancelledStillFinishes) {
    makeMedia(false);
    configureAndAcknowledge();
    ASSERT_TRUE(run(media->sendVideo(videoFrame(true), std::nullopt))->value.value());
    ASSERT_EQ(opened.size(), 1u);
    auto gate = platform::Waiter<void>::make();
    // The gate holds the opened stream's finish, so close cannot complete until the gate is
    // resumed.
    opened[0]->finishGate = gate;
    auto first = launch(context, media->close());
    settle(context);
    EXPECT_FALSE(first->done);
    // Cancelling the first close does not abandon it. A second close waits as well, and resuming
    // the gate lets both complete with the stream finished and the registry closed.
    first->task.cancel();
    settle(context);
    auto second = launch(context, media->close());
    settle(context);
    EXPECT_FALSE(second->done);
    gate->resume();
    settle(context);
    EXPECT_TRUE(first->done && second->done);
    EXPECT_TRUE(media->didClose());
    EXPECT_TRUE(opened[0]->finished);
    EXPECT_TRUE(media->registry().isClosed());
    EXPECT_TRUE(run(media->close())->done);
}

}  // namespace
}  // namespace kestrand
