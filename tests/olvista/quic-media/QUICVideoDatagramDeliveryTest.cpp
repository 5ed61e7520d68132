/*
 * Checks how QUICVideoDatagramDelivery turns incoming video datagrams into in-order frames under
 * virtual nanosecond time. The helpers build one delivery for a fixed session with video limits
 * and an adjustable keyframe-request retry. They split frames of pattern bytes into datagrams,
 * feed a frame's datagrams at one instant, and list the sequence numbers a result released. Each
 * test puts a delivery into one situation and inspects the result fields and the retained state:
 * before the first keyframe, across a gap, after expiry, over the frame budget, and after a
 * refused datagram.
 */
#include <gtest/gtest.h>

#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICDatagramError.hpp"
#include "olvista/quic-media/QUICVideoDatagramDelivery.hpp"
#include "tests/olvista/ExpectError.hpp"
#include "tests/olvista/quic-media/MediaTestSupport.hpp"

namespace olvista {
namespace {

using Code = QUICDatagramError::Code;
using Disposition = QUICMediaReassemblyResult::Disposition;
using testing::expectCode;
using testing::patternBytes;
using testing::videoLimits;
using testing::videoMetadata;

// Nanoseconds per millisecond; every time passed to accept and expire is in nanoseconds.
constexpr std::uint64_t ms = 1'000'000;
// How long a frame waits after arriving, as the tests observe it through nextDeadlineNanoseconds
// and expire.
constexpr std::uint64_t lifetime = 150 * ms;

QUICVideoDatagramDelivery delivery(
    std::uint64_t retry = QUICVideoDatagramDelivery::defaultKeyframeRequestRetryNanoseconds) {
    // Only the keyframe-request retry varies between tests; the remaining constructor arguments
    // stay fixed for every subject.
    return QUICVideoDatagramDelivery(testing::sessionA(), 0, 1, 0, videoLimits(), retry);
}

// Frame `sequence` as datagrams of at most 100 payload bytes.
std::vector<QUICMediaDatagram> frame(std::uint64_t sequence, bool keyframe = false, std::size_t size = 150) {
    // With the default 150 bytes this yields two datagrams, so accepting only the first leaves the
    // frame incomplete; 300 bytes yields more.
    return QUICDatagramCodec::packetize({videoMetadata(sequence, keyframe), patternBytes(size)}, 168,
                                        videoLimits());
}

QUICVideoDatagramDeliveryResult acceptAll(QUICVideoDatagramDelivery& subject,
                                          const std::vector<QUICMediaDatagram>& parts, std::uint64_t now) {
    // Only the final datagram's result is returned, so earlier results, including any frames they
    // released, are dropped; an empty list returns a default-constructed result.
    QUICVideoDatagramDeliveryResult last;
    for (const auto& part : parts) {
        last = subject.accept(part, now);
    }
    return last;
}

std::vector<std::uint64_t> numbers(const QUICVideoDatagramDeliveryResult& result) {
    std::vector<std::uint64_t> out;
    for (const auto& delivered : result.frames) {
        out.push_back(delivered.metadata.frameSequenceNumber);
    }
    return out;
}

// Streaming from keyframe `start` onwards, delivered at time 0.
QUICVideoDatagramDelivery streamingFrom(std::uint64_t start) {
    // Delivering keyframe `start` ends the wait for a first keyframe, so frame start + 1 is the
    // next one that can leave.
    auto subject = delivery();
    acceptAll(subject, frame(start, true), 0);
    return subject;
}

TEST(QUICVideoDatagramDeliveryTest, NonKeyframesWaitForTheFirstKeyframe) {
    auto subject = delivery();
    const auto held = acceptAll(subject, frame(3), 0);
    EXPECT_TRUE(held.frames.empty());
    // Waiting for the very first keyframe does not by itself ask for one.
    EXPECT_FALSE(held.requestsKeyframe);
    EXPECT_EQ(held.lastCompletedFrameSequenceNumber, 3u);
    EXPECT_EQ(subject.retainedFrameCount(), 1);
    acceptAll(subject, frame(4), 0);
    // Keyframe 5 releases only itself; held frames 3 and 4 are discarded, counted as two lost, and
    // retention empties.
    const auto jumped = acceptAll(subject, frame(5, true), 0);
    EXPECT_EQ(numbers(jumped), (std::vector<std::uint64_t>{5}));
    EXPECT_EQ(jumped.lostFrameCount, 2);
    EXPECT_FALSE(subject.awaitingKeyframe());
    EXPECT_EQ(subject.retainedFrameCount(), 0);
    EXPECT_EQ(subject.retainedByteCount(), 0);
}

TEST(QUICVideoDatagramDeliveryTest, AGapHoldsLaterFramesUntilItFillsOrItsDeadline) {
    auto subject = streamingFrom(10);
    const auto waiting = acceptAll(subject, frame(12), 1 * ms);
    EXPECT_TRUE(waiting.frames.empty());
    // The gap's deadline is frame 12's arrival plus the lifetime: 1 ms + 150 ms.
    EXPECT_EQ(subject.nextDeadlineNanoseconds(), 1 * ms + lifetime);
    const auto filled = acceptAll(subject, frame(11), 2 * ms);
    EXPECT_EQ(numbers(filled), (std::vector<std::uint64_t>{11, 12}));
    EXPECT_FALSE(subject.nextDeadlineNanoseconds().has_value());

    auto lost = streamingFrom(10);
    acceptAll(lost, frame(12), 1 * ms);
    // One nanosecond before the deadline nothing is given up yet.
    EXPECT_FALSE(lost.expire(1 * ms + lifetime - 1).requestsKeyframe);
    // At exactly 151 ms the missing frame 11 is counted as one lost frame, a keyframe is
    // requested, and delivery goes back to waiting for a keyframe.
    const auto expired = lost.expire(1 * ms + lifetime);
    EXPECT_EQ(expired.lostFrameCount, 1);
    EXPECT_TRUE(expired.requestsKeyframe);
    EXPECT_TRUE(lost.awaitingKeyframe());
    EXPECT_EQ(lost.keyframeRequestCount(), 1);
    // Frame 13 completes but may not leave before a keyframe.
    EXPECT_TRUE(acceptAll(lost, frame(13), 200 * ms).frames.empty());
}

TEST(QUICVideoDatagramDeliveryTest, KeyframeRequestsRepeatWithADoublingIntervalCappedAtTwoSeconds) {
    auto subject = streamingFrom(10);
    acceptAll(subject, frame(12), 0);
    ASSERT_TRUE(subject.expire(lifetime).requestsKeyframe);  // first request at 150 ms
    const std::uint64_t start = lifetime;
    struct Step {
        std::uint64_t at;
        bool requests;
    };
    // Retries follow the first request after 500 ms, then 1 s more (start + 1500 ms), then 2 s
    // (start + 3500 ms), and stay at 2 s (start + 5500 ms). Probes just short of each time must
    // not request, and with the first request that makes five.
    const Step steps[] = {{start + 400 * ms, false},   {start + 500 * ms, true},
                          {start + 1'499 * ms, false}, {start + 1'500 * ms, true},
                          {start + 3'400 * ms, false}, {start + 3'500 * ms, true},
                          {start + 5'500 * ms, true}};
    for (const auto& step : steps) {
        EXPECT_EQ(subject.expire(step.at).requestsKeyframe, step.requests) << step.at;
    }
    EXPECT_EQ(subject.keyframeRequestCount(), 5);

    // A 3 s retry is used unchanged: each request follows the previous one by exactly 3 s.
    auto slow = delivery(3'000 * ms);
    acceptAll(slow, frame(1, true), 0);
    // Frame 3 after keyframe 1 leaves frame 2 missing, so the gap's deadline is the lifetime.
    acceptAll(slow, frame(3), 0);
    ASSERT_TRUE(slow.expire(lifetime).requestsKeyframe);
    for (int round = 1; round <= 3; ++round) {
        EXPECT_FALSE(slow.expire(lifetime + round * 3'000 * ms - 1).requestsKeyframe);
        EXPECT_TRUE(slow.expire(lifetime + round * 3'000 * ms).requestsKeyframe);
    }
}

TEST(QUICVideoDatagramDeliveryTest, LateAndRetiredDatagramsAreStale) {
    auto subject = streamingFrom(3);
    acceptAll(subject, frame(4), 0);
    // Frame 3 was already delivered after frame 4, so its datagram is stale and is neither
    // delivered nor reported as reordered.
    const auto late = subject.accept(frame(3)[0], 1);
    EXPECT_EQ(late.disposition, Disposition::stale);
    EXPECT_TRUE(late.frames.empty());
    EXPECT_FALSE(late.frameWasReordered);
}

TEST(QUICVideoDatagramDeliveryTest, RefusalsChangeNothing) {
    auto subject = delivery();
    auto last = frame(1)[0];
    // The largest representable sequence number is refused as an invalid header.
    last.metadata.frameSequenceNumber = std::numeric_limits<std::uint64_t>::max();
    expectCode<QUICDatagramError>(Code::invalidHeader, [&] { subject.accept(last, 0); });
    auto otherEpoch = frame(1)[0];
    otherEpoch.metadata.configurationEpoch = 2;
    expectCode<QUICDatagramError>(Code::wrongConfigurationEpoch, [&] { subject.accept(otherEpoch, 0); });
    auto audio = frame(1)[0];
    audio.metadata.kind = QUICMediaKind::audio;
    expectCode<QUICDatagramError>(Code::wrongMediaKind, [&] { subject.accept(audio, 0); });
    // None of the refused datagrams left anything retained.
    EXPECT_EQ(subject.retainedFrameCount(), 0);
    subject.expire(10);
    // expire(10) moved the clock to 10, so an earlier time is refused.
    expectCode<QUICDatagramError>(Code::clockMovedBackwards, [&] { subject.expire(9); });
}

TEST(QUICVideoDatagramDeliveryTest, FrameBudgetEvictsTheLowestFrameAndRequestsUnlessAKeyframeArrives) {
    for (const bool ninthIsKeyframe : {false, true}) {
        SCOPED_TRACE(ninthIsKeyframe);
        auto subject = streamingFrom(1);
        // Only each frame's first datagram arrives, so frames 3 to 10 stay incomplete behind the
        // gap at 2 and fill the budget of eight.
        for (std::uint64_t sequence = 3; sequence <= 10; ++sequence) {
            subject.accept(frame(sequence)[0], 0);
        }
        EXPECT_EQ(subject.retainedFrameCount(), 8);
        // A ninth incomplete frame evicts the lowest one, which is counted lost; a keyframe is
        // requested only when the arriving frame is not one itself.
        const auto result = subject.accept(frame(11, ninthIsKeyframe)[0], 0);
        EXPECT_EQ(result.lostFrameCount, 1);
        EXPECT_TRUE(subject.awaitingKeyframe());
        EXPECT_EQ(result.requestsKeyframe, !ninthIsKeyframe);
        EXPECT_EQ(subject.retainedFrameCount(), 8);
    }
}

TEST(QUICVideoDatagramDeliveryTest, ReportsResidenceAndReordering) {
    auto subject = streamingFrom(1);
    const auto parts = frame(3);
    subject.accept(parts[0], 10 * ms);
    const auto done = subject.accept(parts[1], 30 * ms);
    // Residence runs from the first datagram to completion: 30 ms − 10 ms = 20 ms.
    EXPECT_EQ(done.reassemblyResidenceNanoseconds, 20 * ms);
    // Frame 2 arrives after frame 3, so the frame is reordered, while its own first datagram is
    // not out of order within it.
    const auto reordered = subject.accept(frame(2)[0], 31 * ms);
    EXPECT_TRUE(reordered.frameWasReordered);
    EXPECT_FALSE(reordered.fragmentWasReordered);
}

// A call that decides a keyframe request and then fails must not swallow the request: the next
// call reports it, and the deadline asks for that call at once.
TEST(QUICVideoDatagramDeliveryTest, ARequestDecidedByAFailedCallIsReportedByTheNextCall) {
    auto subject = streamingFrom(1);
    const auto parts = frame(3, false, 300);
    subject.accept(parts[0], 0);
    subject.accept(frame(4, false, 300)[0], 0);
    // At the deadline of frames 3 and 4, expiry decides a request; the datagram then conflicts.
    auto fresh = frame(5, false, 300)[0];
    subject.accept(fresh, lifetime - 1);
    // Same fragment position with different bytes, so accepting it again at the deadline conflicts
    // after expiry has already decided a request.
    fresh.encodedData = patternBytes(fresh.encodedData.size(), 9);
    expectCode<QUICDatagramError>(Code::conflictingFragment, [&] { subject.accept(fresh, lifetime); });
    EXPECT_EQ(subject.keyframeRequestCount(), 1);
    // The unreported request keeps the deadline at the lifetime, which has already passed, so a
    // timer armed from it fires at once.
    EXPECT_EQ(subject.nextDeadlineNanoseconds(), lifetime);
    const auto next = subject.expire(lifetime + 1);
    EXPECT_TRUE(next.requestsKeyframe);
    // The count stays at one: the decided request is reported here, not made a second time.
    EXPECT_EQ(subject.keyframeRequestCount(), 1);
    EXPECT_FALSE(subject.expire(lifetime + 2).requestsKeyframe);
}

}  // namespace
}  // namespace olvista
