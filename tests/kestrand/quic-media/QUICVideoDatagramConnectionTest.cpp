/*
 * Tests QUICVideoDatagramConnection, a per-surface video lane that sends and receives frames as
 * datagrams, and QUICVideoKeyframeFlight, its round-trip and keyframe-hold bookkeeping. The
 * VideoLane fixture builds a host lane whose callbacks record feedback events, failures and how
 * often onVideoReady asks for a keyframe. A lane must be activated for an epoch before it sends,
 * and time moves only through the manual clock, so deadline behaviour is driven by advance.
 * VideoLaneClient adds a client-role lane and feeds it the datagrams the host lane handed to
 * FakeDatagramService. This lets delivery, receipts and keyframe requests be checked end to end.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kestrand/quic-media/QUICVideoDatagramConnection.hpp"
#include "olvista/quic-media/QUICVideoConfigurationBarrierError.hpp"
#include "olvista/quic-session/QUICControlError.hpp"
#include "tests/kestrand/quic-media/MediaConnectionFixture.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using namespace std::chrono_literals;
using Code = QUICMediaConnectionError::Code;
using Reason = QUICVideoDatagramRecoveryReason;
using Event = QUICVideoDatagramFeedbackEvent;

struct VideoLane : ::testing::Test {
    asio::io_context context;
    // The manual clock starts well above zero, so a timestamp of zero can never be confused with a
    // real one.
    fakes::ManualClock manual{5'000'000'000};
    FakeDatagramService datagrams;
    olvista::UUID session = [] {
        olvista::UUID uuid;
        uuid.bytes.fill(0x21);
        return uuid;
    }();
    std::vector<Event> events;
    std::vector<std::exception_ptr> failures;
    // onVideoReady calls; the tests read this as the number of keyframes the lane asked the
    // producer for.
    int videoReady = 0;
    // Made in SetUp and closed in TearDown, so every test ends with a closed lane.
    std::shared_ptr<QUICVideoDatagramConnection> lane;

    // Builds a host lane configuration for the display surface. onVideo answers false here, and
    // VideoLaneClient overrides sendControl and onVideo for the client side.
    QUICVideoDatagramConnection::Configuration configuration() {
        QUICVideoDatagramConnection::Configuration c;
        c.sessionIdentifier = session;
        c.surfaceIdentifier = olvista::QUICMediaSurface::display;
        c.transport = datagrams.transport();
        c.clock = manual.clock();
        c.isCurrent = [] { return true; };
        c.sendControl = [](olvista::QUICControlMessage) -> asio::awaitable<void> { co_return; };
        c.onVideo = [](olvista::VideoFramePayload, std::uint64_t) -> asio::awaitable<bool> {
            co_return false;
        };
        c.onVideoReady = [this]() -> asio::awaitable<void> {
            ++videoReady;
            co_return;
        };
        c.onFailure = [this](std::exception_ptr error) -> asio::awaitable<void> {
            failures.push_back(error);
            co_return;
        };
        c.onFeedback = [this](Event event) -> asio::awaitable<void> {
            events.push_back(event);
            co_return;
        };
        return c;
    }

    void SetUp() override {
        lane = QUICVideoDatagramConnection::make(context.get_executor(), configuration());
    }
    void TearDown() override {
        run(lane->close());
        settle(context);
    }

    template <class T>
    std::shared_ptr<Launched<T>> run(asio::awaitable<T> operation) {
        auto launched = launch(context, std::move(operation));
        settle(context);
        return launched;
    }
    // Sends one frame and rethrows any error so the test fails loudly. Returns the lane's answer,
    // which is false when the frame was refused or abandoned.
    bool send(bool keyframe, std::uint64_t epoch, std::size_t size = 3'000) {
        auto sent = run(lane->send(videoFrame(keyframe, size), epoch));
        EXPECT_TRUE(sent->done);
        if (sent->error) {
            std::rethrow_exception(sent->error);
        }
        return sent->value.value();
    }
    // Counts the RecoveryRequested events with the given reason; other events are skipped.
    int count(Reason reason) const {
        int n = 0;
        for (const auto& event : events) {
            if (const auto* r = std::get_if<Event::RecoveryRequested>(&event.value);
                r && r->reason == reason) {
                ++n;
            }
        }
        return n;
    }
    // Settles before the step so pending work arms its deadlines against the old time, then after
    // it so every deadline the step reached gets to run.
    void advance(std::chrono::nanoseconds step) {
        settle(context);
        manual.advance(step);
        settle(context);
    }
};

TEST_F(VideoLane, CreationChecksTheSurfaceItsLeaseAndFeatures) {
    auto c = configuration();
    // Surface 4 is refused with featureNotNegotiated. The inner catch checks the code, then
    // rethrows so EXPECT_THROW still sees the exception.
    c.surfaceIdentifier = 4;
    EXPECT_THROW(
        {
            try {
                QUICVideoDatagramConnection::make(context.get_executor(), c);
            } catch (const olvista::QUICControlError& e) {
                EXPECT_EQ(e.code, olvista::QUICControlError::Code::featureNotNegotiated);
                throw;
            }
        },
        olvista::QUICControlError);
    // Asking for "pulled-windows" together with video datagrams is refused by the configuration
    // barrier instead.
    c.features = {"pulled-windows", "quic-video-datagrams"};
    EXPECT_THROW(QUICVideoDatagramConnection::make(context.get_executor(), c),
                 olvista::QUICVideoConfigurationBarrierError);
}

TEST_F(VideoLane, ActivationOrder) {
    // A send before any activation is refused.
    EXPECT_EQ(mediaCode(run(lane->send(videoFrame(true), 1))->error), Code::invalidConfiguration);
    ASSERT_FALSE(run(lane->activate(3))->error);
    // After activating epoch 3, every later epoch must be larger: 3 again, 2, and even the largest
    // uint64 value are all refused.
    for (std::uint64_t epoch :
         {std::uint64_t{3}, std::uint64_t{2}, std::numeric_limits<std::uint64_t>::max()}) {
        EXPECT_EQ(mediaCode(run(lane->activate(epoch))->error), Code::invalidConfiguration) << epoch;
    }
    EXPECT_TRUE(send(true, 3));
    EXPECT_TRUE(send(false, 3));
    // Sequence numbers count per epoch. Two frames in epoch 3 make the next one 2, activating
    // epoch 4 resets it to 0, and a send still naming epoch 3 is refused.
    EXPECT_EQ(lane->nextFrameSequenceNumber(), 2u);
    ASSERT_FALSE(run(lane->activate(4))->error);
    EXPECT_EQ(lane->nextFrameSequenceNumber(), 0u);
    EXPECT_EQ(mediaCode(run(lane->send(videoFrame(true), 3))->error), Code::invalidConfiguration);

    // With sends held, one send stays in flight. Both a new activation and a second send are
    // refused while it does, the send with concurrentSend.
    datagrams.holdsSends = true;
    auto inFlight = run(lane->send(videoFrame(true), 4));
    EXPECT_EQ(mediaCode(run(lane->activate(5))->error), Code::invalidConfiguration);
    EXPECT_EQ(mediaCode(run(lane->send(videoFrame(true), 4))->error), Code::concurrentSend);
    // Releases held datagrams until the in-flight send completes.
    while (!inFlight->done) {
        datagrams.releaseAll();
        settle(context);
    }
}

// The path's datagram size shrinks under the second datagram of a frame.
TEST_F(VideoLane, ShrinkingDatagramSizeAbandonsTheFrameOnce) {
    // A 5'000-byte keyframe needs more than one datagram, and the size check fails during its
    // sending. The frame is then dropped once: send returns false, one datagramSizeChanged
    // recovery and one keyframe request follow, and no Sent event appears. The abandoned frame
    // still used sequence 0, so the next keyframe is sent as 1.
    run(lane->activate(1));
    datagrams.tooLargeAtSend = 1;
    EXPECT_FALSE(send(true, 1, 5'000));
    EXPECT_EQ(count(Reason::datagramSizeChanged), 1);
    EXPECT_EQ(videoReady, 1);
    for (const auto& event : events) {
        EXPECT_FALSE(std::holds_alternative<Event::Sent>(event.value));
    }
    EXPECT_TRUE(send(true, 1));
    const auto& sent = std::get<Event::Sent>(events.back().value).frame;
    EXPECT_EQ(sent.frameSequenceNumber, 1u);
}

// Receipts take (surface, epoch, sequence). With epoch 2 active, a receipt for epoch 3 is an
// error, surface 5 is an error, and epoch 1 is silently ignored.
TEST_F(VideoLane, ReceiptsByEpochAndSurface) {
    run(lane->activate(2));
    send(true, 2);
    send(false, 2);
    using olvista::QUICVideoFrameReceipt;
    EXPECT_EQ(errorCode<olvista::QUICDatagramError>(
                  run(lane->receiveReceipt(QUICVideoFrameReceipt(0, 3, 0)))->error),
              olvista::QUICDatagramError::Code::wrongConfigurationEpoch);
    EXPECT_EQ(errorCode<olvista::QUICDatagramError>(
                  run(lane->receiveReceipt(QUICVideoFrameReceipt(5, 2, 0)))->error),
              olvista::QUICDatagramError::Code::wrongSurface);
    const auto before = events.size();
    EXPECT_FALSE(run(lane->receiveReceipt(QUICVideoFrameReceipt(0, 1, 0)))->error);  // older epoch: ignored
    EXPECT_EQ(events.size(), before);
    // The receipt for frame 1 arrives 20 ms after the sends, and its event carries the clock
    // reading at that moment.
    advance(20ms);
    EXPECT_FALSE(run(lane->receiveReceipt(QUICVideoFrameReceipt(0, 2, 1)))->error);
    EXPECT_EQ(events.back(), Event::receipted(2, 1, manual.now()));
    EXPECT_FALSE(run(lane->receiveReceipt(QUICVideoFrameReceipt(0, 2, 0)))->error);  // not new: no event
    EXPECT_EQ(events.size(), before + 1);
}

// Once the keyframe is receipted, an unanswered delta arms a deadline task. After
// feedbackLifetimeNanoseconds, one senderExpiry recovery is asked for.
TEST_F(VideoLane, ExpiryAsksForRecoveryAndAKeyframe) {
    run(lane->activate(1));
    send(true, 1);
    run(lane->receiveReceipt(olvista::QUICVideoFrameReceipt(0, 1, 0)));  // the opening is answered
    send(false, 1);
    EXPECT_TRUE(lane->hasDeadlineTask());
    advance(std::chrono::nanoseconds(QUICVideoDatagramConnection::feedbackLifetimeNanoseconds));
    EXPECT_EQ(count(Reason::senderExpiry), 1);
    EXPECT_GE(videoReady, 1);
    // While a keyframe is owed, deltas are refused without using a sequence number: it stays at 2,
    // and the keyframe then takes 2, making the next 3.
    EXPECT_FALSE(send(false, 1));  // a keyframe is owed; the refused frame uses no sequence number
    EXPECT_EQ(lane->nextFrameSequenceNumber(), 2u);
    EXPECT_TRUE(send(true, 1));
    EXPECT_EQ(lane->nextFrameSequenceNumber(), 3u);
    EXPECT_TRUE(failures.empty());
}

// After a receipt at 10 ms, a delta goes unanswered for 450 ms. The next delta is then refused,
// the feedback reports a stall, and exactly one keyframe is asked for.
TEST_F(VideoLane, AStalledReceiverGetsDeltasRefusedAndAKeyframeAskedAtOnce) {
    run(lane->activate(1));
    send(true, 1);
    advance(10ms);
    run(lane->receiveReceipt(olvista::QUICVideoFrameReceipt(0, 1, 0)));
    send(false, 1);
    advance(450ms);
    EXPECT_FALSE(send(false, 1));
    settle(context);
    EXPECT_TRUE(lane->feedback()->isStalled());
    EXPECT_EQ(videoReady, 1);
}

// A receiver that answers the opening keyframe only after more than a frame's lifetime (a busy one,
// still setting up its decoder) gets the frames sent meanwhile and no second keyframe; one that
// received nothing of it is sent another when the opening allowance ends.
TEST_F(VideoLane, ASlowFirstReceiptAsksForNoSecondKeyframe) {
    // The first receipt arrives about 1.4 s after the opening keyframe. Deltas sent meanwhile are
    // still accepted, and once receipts cover frames 0 to 2, a further second brings no expiry,
    // keyframe or stall.
    run(lane->activate(1));
    send(true, 1);
    advance(700ms);
    EXPECT_TRUE(send(false, 1));
    advance(700ms);
    run(lane->receiveReceipt(olvista::QUICVideoFrameReceipt(0, 1, 0)));
    EXPECT_TRUE(send(false, 1));
    run(lane->receiveReceipt(olvista::QUICVideoFrameReceipt(0, 1, 2)));
    advance(1s);
    EXPECT_EQ(videoReady, 0);
    EXPECT_EQ(count(Reason::senderExpiry), 0);
    EXPECT_FALSE(lane->feedback()->isStalled());

    // Epoch 2 opens with a keyframe that is never receipted; nothing happens at 2 s minus 1 ns
    // after it, and at exactly 2 s one senderExpiry and one keyframe request follow.
    run(lane->activate(2));
    send(true, 2);
    advance(2s - 1ns);
    EXPECT_EQ(videoReady, 0);
    advance(1ns);
    EXPECT_EQ(count(Reason::senderExpiry), 1);
    EXPECT_EQ(videoReady, 1);
}

// Checks that the first receiver request asks for a keyframe and starts a hold. A second request
// 10 ms later is still recorded as receiverRequest but asks for nothing. Once a full frame
// lifetime has passed, a request asks again.
TEST_F(VideoLane, ReceiverRequestsWithinAHoldAddNoKeyframe) {
    run(lane->activate(1));
    const olvista::QUICVideoKeyframeRequest request(0, 1);
    run(lane->receiveKeyframeRequest(request));
    EXPECT_EQ(videoReady, 1);
    advance(10ms);
    run(lane->receiveKeyframeRequest(request));
    EXPECT_EQ(videoReady, 1);
    EXPECT_EQ(count(Reason::receiverRequest), 2);
    advance(std::chrono::nanoseconds(lane->limits().frameLifetimeNanoseconds()));
    run(lane->receiveKeyframeRequest(request));
    EXPECT_EQ(videoReady, 2);
}

// Two concurrent close calls both complete and also end the held in-flight send. Afterwards
// activation and receipts report closed, and no failure callback runs.
TEST_F(VideoLane, CloseTwiceAndAfterwards) {
    run(lane->activate(1));
    datagrams.holdsSends = true;
    auto inFlight = run(lane->send(videoFrame(true), 1));
    auto first = launch(context, lane->close());
    auto second = launch(context, lane->close());
    settle(context);
    EXPECT_TRUE(first->done && second->done);
    EXPECT_TRUE(inFlight->done);
    EXPECT_TRUE(lane->didClose());
    EXPECT_EQ(mediaCode(run(lane->activate(2))->error), Code::closed);
    EXPECT_EQ(mediaCode(run(lane->receiveReceipt(olvista::QUICVideoFrameReceipt(0, 1, 0)))->error),
              Code::closed);
    EXPECT_TRUE(failures.empty());
}

// One scripted run of QUICVideoKeyframeFlight: events with their stall flag, then the expected
// round trip, hold end and number of tracked send starts.
struct FlightCase {
    const char* name;
    std::vector<std::pair<Event, bool>> events;
    std::uint64_t roundTrip;
    std::optional<std::uint64_t> holdsUntil;
    std::size_t tracked;
};

// A sent frame whose two time fields both hold at; the third field is fixed at 10 for every case.
QUICVideoDatagramSentFrame frameOf(std::uint64_t epoch, std::uint64_t sequence, bool key, std::uint64_t at) {
    return QUICVideoDatagramSentFrame{epoch, sequence, 10, key, at, at};
}

TEST(VideoKeyframeFlight, Observations) {
    // Worked cases with a 150'000'000 cap. A receipt 1'000'000'000 after the send is capped to
    // 150'000'000. A round trip of 40 makes a keyframe sent at 100 hold until 140. A keyframe
    // receipted at 130 gives 30 and clears the hold. An epoch-2 send drops the epoch-1 frames but
    // keeps a round trip of 20 and a hold of 30 + 20 = 50. A stalled receipt or a receipt for
    // another epoch leaves the round trip at 0.
    const std::vector<FlightCase> cases = {
        {"receipt one second late is capped at the receiver lifetime",
         {{Event::sent(frameOf(1, 0, false, 0)), false}, {Event::receipted(1, 0, 1'000'000'000), false}},
         150'000'000,
         std::nullopt,
         0},
        {"receipt after a stall gives no sample",
         {{Event::sent(frameOf(1, 0, false, 0)), false}, {Event::receipted(1, 0, 50), true}},
         0,
         std::nullopt,
         0},
        {"keyframe holds until its start plus the round trip, and a receipt ends the hold",
         {{Event::sent(frameOf(1, 0, false, 0)), false},
          {Event::receipted(1, 0, 40), false},
          {Event::sent(frameOf(1, 1, true, 100)), false}},
         40,
         140,
         1},
        {"receipt covering the keyframe ends the hold",
         {{Event::sent(frameOf(1, 0, true, 100)), false}, {Event::receipted(1, 0, 130), false}},
         30,
         std::nullopt,
         0},
        {"new epoch forgets frames but keeps round trip and hold",
         {{Event::sent(frameOf(1, 0, false, 0)), false},
          {Event::receipted(1, 0, 20), false},
          {Event::sent(frameOf(1, 1, true, 30)), false},
          {Event::sent(frameOf(2, 0, false, 40)), false}},
         20,
         50,
         1},
        {"receipt of another epoch changes nothing",
         {{Event::sent(frameOf(1, 0, false, 0)), false}, {Event::receipted(2, 0, 20), false}},
         0,
         std::nullopt,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh flight for each case, so no case sees another's round trip or hold.
        QUICVideoKeyframeFlight flight(150'000'000);
        for (const auto& [event, stall] : c.events) {
            flight.observe(event, stall);
        }
        EXPECT_EQ(flight.roundTripNanoseconds, c.roundTrip);
        EXPECT_EQ(flight.holdsUntilNanoseconds, c.holdsUntil);
        EXPECT_EQ(flight.sendStartedAtNanoseconds.size(), c.tracked);
    }
}

// After 65 sends only the last 64 start times are kept, so frame 0 is gone and 1 is the oldest.
// With no round trip measured, a request at 1'000 starts a hold that covers another request at
// 1'000 but not one at 1'150. With an unbounded round trip, a request at 5 leaves the hold end at
// the largest uint64 instead of a wrapped sum.
TEST(VideoKeyframeFlight, KeepsSixtyFourFramesAndHoldsAtTheBoundary) {
    QUICVideoKeyframeFlight flight(150);
    for (std::uint64_t i = 0; i < 65; ++i) {
        flight.observe(Event::sent(frameOf(1, i, false, i)), false);
    }
    EXPECT_EQ(flight.sendStartedAtNanoseconds.size(), 64u);
    EXPECT_EQ(flight.sendStartedAtNanoseconds.begin()->first, 1u);
    EXPECT_FALSE(flight.holdForReceiverRequest(1'000));
    EXPECT_TRUE(flight.holdForReceiverRequest(1'000));
    EXPECT_FALSE(flight.holdForReceiverRequest(1'150));  // the hold has ended exactly then
    flight.holdsUntilNanoseconds.reset();
    flight.roundTripNanoseconds = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(flight.holdForReceiverRequest(5));
    EXPECT_EQ(flight.holdsUntilNanoseconds, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace kestrand

namespace kestrand {
namespace {

// A client lane fed with what a host lane sent.
struct VideoLaneClient : VideoLane {
    // Client-role lane that receives the host lane's datagrams; it is made after the host lane and
    // closed before it.
    std::shared_ptr<QUICVideoDatagramConnection> client;
    std::vector<olvista::QUICControlMessage> controls;
    std::vector<std::pair<olvista::VideoFramePayload, std::uint64_t>> delivered;

    void SetUp() override {
        VideoLane::SetUp();
        auto c = configuration();
        c.localRole = olvista::QUICStreamOpener::client;
        // Client-side control messages, kept in order so tests can look for receipts and keyframe
        // requests.
        c.sendControl = [this](olvista::QUICControlMessage message) -> asio::awaitable<void> {
            controls.push_back(std::move(message));
            co_return;
        };
        c.onVideo = [this](olvista::VideoFramePayload frame, std::uint64_t epoch) -> asio::awaitable<bool> {
            delivered.emplace_back(std::move(frame), epoch);
            co_return true;
        };
        client = QUICVideoDatagramConnection::make(context.get_executor(), std::move(c));
        // Both lanes start in epoch 1, so the client accepts what the host sends.
        run(lane->activate(1));
        run(client->activate(1));
    }

    void TearDown() override {
        run(client->close());
        VideoLane::TearDown();
    }

    // Hands the host's sent datagrams in [from, to) to the client. A failing ASSERT here only
    // returns from feed, while the test goes on.
    void feed(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            auto received = run(client->receiveDatagram(datagrams.sent[i]));
            ASSERT_FALSE(received->error);
        }
    }

    // True once any recorded control message is a requestKeyframe.
    bool askedForKeyframe() const {
        for (const auto& message : controls) {
            if (const auto* control = std::get_if<olvista::ControlMessage>(&message.value);
                control && control->kind() == olvista::ControlMessage::Kind::requestKeyframe) {
                return true;
            }
        }
        return false;
    }
};

// Two frames arrive in order with their epoch. Every control the client sends is a receipt, the
// keyframe's (sequence 0) first and the delta's (1) last. After the client moves to epoch 2,
// re-feeding the first epoch-1 datagram delivers nothing.
TEST_F(VideoLaneClient, FramesGoUpWithTheirEpochAndTheKeyframeReceiptGoesFirst) {
    ASSERT_TRUE(client->delivery());
    ASSERT_TRUE(send(true, 1, 5'000));
    ASSERT_TRUE(send(false, 1, 2'000));
    feed(0, datagrams.sent.size());
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].first, videoFrame(true, 5'000));
    EXPECT_EQ(delivered[0].second, 1u);
    std::vector<std::uint64_t> receipted;
    for (const auto& message : controls) {
        const auto* receipt = std::get_if<olvista::QUICVideoFrameReceipt>(&message.value);
        ASSERT_TRUE(receipt);
        receipted.push_back(receipt->frameSequenceNumber());
    }
    EXPECT_EQ(receipted.front(), 0u);
    EXPECT_EQ(receipted.back(), 1u);
    // A datagram of an epoch that is over is dropped.
    run(client->activate(2));
    feed(0, 1);
    EXPECT_EQ(delivered.size(), 2u);
}

// Checks what happens when the middle delta is never fed. Only the keyframe is delivered, and
// within at most ten 200 ms steps (2 s in all) the client's delivery sends a requestKeyframe
// control, without any failure callback.
TEST_F(VideoLaneClient, ALostFrameMakesTheDeliveryAskForAKeyframeOnItsDeadline) {
    ASSERT_TRUE(send(true, 1, 2'000));
    const auto keyframeEnd = datagrams.sent.size();
    ASSERT_TRUE(send(false, 1, 2'000));
    const auto lostEnd = datagrams.sent.size();
    ASSERT_TRUE(send(false, 1, 2'000));
    feed(0, keyframeEnd);
    feed(lostEnd, datagrams.sent.size());  // the middle frame never arrives
    EXPECT_EQ(delivered.size(), 1u);
    for (int i = 0; i < 10 && !askedForKeyframe(); ++i) {
        settle(context);
        manual.advance(200ms);
        settle(context);
    }
    EXPECT_TRUE(askedForKeyframe());
    EXPECT_TRUE(failures.empty());
}

}  // namespace
}  // namespace kestrand
