#include <gtest/gtest.h>

#include <limits>

#include "olvista/quic-media/QUICDatagramError.hpp"
#include "olvista/quic-media/QUICVideoDatagramSenderFeedback.hpp"
#include "tests/olvista/ExpectError.hpp"

namespace olvista {
namespace {

using Code = QUICVideoDatagramFeedbackError::Code;
using testing::expectCode;
constexpr std::uint64_t ms = 1'000'000;

QUICVideoDatagramSenderFeedback feedback(std::int64_t outstanding = 64) {
    return QUICVideoDatagramSenderFeedback(0, 1, outstanding, 500 * ms, 400 * ms);
}

TEST(QUICVideoDatagramSenderFeedbackTest, InitialiserRefusesBadLimits) {
    const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t epoch;
        std::int64_t count;
        std::uint64_t lifetime;
        std::uint64_t threshold;
    };
    const Case cases[] = {{0, 64, 1, 1},     {last, 64, 1, 1}, {1, 0, 1, 1},
                          {1, 65'537, 1, 1}, {1, 64, 0, 1},    {1, 64, 1, 0}};
    for (const auto& c : cases) {
        expectCode<QUICVideoDatagramFeedbackError>(Code::invalidLimits, [&] {
            QUICVideoDatagramSenderFeedback(0, c.epoch, c.count, c.lifetime, c.threshold);
        });
    }
    EXPECT_NO_THROW(QUICVideoDatagramSenderFeedback(0, last - 1, 65'536, 1, 1));
}

TEST(QUICVideoDatagramSenderFeedbackTest, StallIsDetectedAtTheThresholdAndOnlyKeyframesPass) {
    auto subject = feedback();
    subject.recordSent(1, false, 0);
    EXPECT_FALSE(subject.detectStall(400 * ms - 1));
    EXPECT_TRUE(subject.detectStall(400 * ms));
    EXPECT_FALSE(subject.admitsFrame(false, 400 * ms));
    EXPECT_TRUE(subject.requiresKeyframe());
    EXPECT_TRUE(subject.admitsFrame(true, 400 * ms));
}

TEST(QUICVideoDatagramSenderFeedbackTest, ReceiptsAfterAStall) {
    {
        auto subject = feedback();
        subject.recordSent(1, false, 0);
        subject.recordSent(2, false, 0);
        ASSERT_TRUE(subject.detectStall(400 * ms));
        EXPECT_TRUE(subject.receiveReceipt(0, 1, 1, 410 * ms));
        EXPECT_FALSE(subject.isStalled());
        EXPECT_TRUE(subject.requiresKeyframe());
        // Still awaiting a receipt from 410 ms.
        EXPECT_FALSE(subject.detectStall(810 * ms - 1));
        EXPECT_TRUE(subject.detectStall(810 * ms));
    }
    {
        auto subject = feedback();
        subject.recordSent(1, false, 0);
        subject.recordSent(2, false, 0);
        ASSERT_TRUE(subject.detectStall(400 * ms));
        EXPECT_TRUE(subject.receiveReceipt(0, 1, 2, 410 * ms));
        EXPECT_FALSE(subject.requiresKeyframe());
        EXPECT_FALSE(subject.detectStall(10'000 * ms));
        EXPECT_FALSE(subject.receiveReceipt(0, 1, 2, 10'000 * ms));
    }
}

TEST(QUICVideoDatagramSenderFeedbackTest, KeyframeLatencyRaisesTheStallThreshold) {
    auto subject = feedback();
    for (std::uint64_t sequence = 1; sequence <= 4; ++sequence) {
        subject.recordSent(sequence, false, 0);
    }
    subject.recordSent(5, true, 100 * ms);
    subject.receiveReceipt(0, 1, 5, 160 * ms);
    subject.recordSent(6, false, 200 * ms);
    EXPECT_FALSE(subject.detectStall(660 * ms - 1));
    EXPECT_TRUE(subject.detectStall(660 * ms));

    auto capped = feedback();
    capped.recordSent(1, true, 0);
    capped.receiveReceipt(0, 1, 1, 700 * ms);
    capped.recordSent(2, false, 1'000 * ms);
    EXPECT_FALSE(capped.detectStall(1'900 * ms - 1));
    EXPECT_TRUE(capped.detectStall(1'900 * ms));
}

TEST(QUICVideoDatagramSenderFeedbackTest, SequenceAndReceiptRefusals) {
    auto subject = feedback();
    subject.recordSent(5, false, 0);
    expectCode<QUICVideoDatagramFeedbackError>(Code::invalidSequence,
                                               [&] { subject.recordSent(7, false, 1); });
    expectCode<QUICVideoDatagramFeedbackError>(Code::invalidSequence, [&] {
        subject.recordSent(std::numeric_limits<std::uint64_t>::max(), false, 1);
    });
    subject.recordSent(6, false, 1);
    subject.recordSent(7, false, 1);
    subject.recordSent(8, false, 1);
    expectCode<QUICVideoDatagramFeedbackError>(Code::invalidReceipt,
                                               [&] { subject.receiveReceipt(0, 1, 9, 2); });
    expectCode<QUICVideoDatagramFeedbackError>(Code::invalidReceipt,
                                               [&] { subject.receiveReceipt(0, 1, 4, 2); });
    expectCode<QUICVideoDatagramFeedbackError>(Code::wrongConfigurationEpoch,
                                               [&] { subject.receiveReceipt(0, 2, 8, 2); });
    expectCode<QUICVideoDatagramFeedbackError>(Code::wrongSurface,
                                               [&] { subject.receiveReceipt(1, 1, 8, 2); });
    using DatagramCode = QUICDatagramError::Code;
    expectCode<QUICDatagramError>(DatagramCode::clockMovedBackwards, [&] { subject.detectStall(0); });
    expectCode<QUICDatagramError>(DatagramCode::clockMovedBackwards, [&] { subject.admitsFrame(true, 0); });
    expectCode<QUICDatagramError>(DatagramCode::clockMovedBackwards, [&] { subject.expireFrames(0); });
    expectCode<QUICDatagramError>(DatagramCode::clockMovedBackwards,
                                  [&] { subject.receiveReceipt(0, 1, 8, 0); });
    expectCode<QUICDatagramError>(DatagramCode::clockMovedBackwards,
                                  [&] { subject.recordSent(9, false, 0); });
    expectCode<QUICDatagramError>(DatagramCode::deadlineOverflow, [&] {
        subject.recordSent(9, false, std::numeric_limits<std::uint64_t>::max() - 1);
    });
    EXPECT_EQ(subject.lastSentFrameSequenceNumber(), 8u);
}

TEST(QUICVideoDatagramSenderFeedbackTest, OutstandingLimitDropsTheOldestFrame) {
    auto subject = feedback(2);
    EXPECT_FALSE(subject.recordSent(1, false, 0));
    EXPECT_FALSE(subject.recordSent(2, false, 0));
    EXPECT_TRUE(subject.recordSent(3, false, 0));
    EXPECT_EQ(subject.outstandingFrameCount(), 2);
    EXPECT_EQ(subject.nextDeadlineNanoseconds(), 500 * ms);
}

TEST(QUICVideoDatagramSenderFeedbackTest, ExpiryRequestsOnceThenPacesStallRecoveries) {
    auto subject = feedback();
    for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
        subject.recordSent(sequence, false, 0);
    }
    EXPECT_EQ(subject.expireFrames(500 * ms),
              (QUICVideoDatagramSenderFeedback::ExpiryResult{true, {1, 2, 3}}));
    subject.recordSent(4, true, 550 * ms);
    EXPECT_EQ(subject.expireFrames(600 * ms), (QUICVideoDatagramSenderFeedback::ExpiryResult{false, {}}));
    EXPECT_EQ(subject.nextDeadlineNanoseconds(), 1'050 * ms);
    EXPECT_EQ(subject.expireFrames(1'500 * ms), (QUICVideoDatagramSenderFeedback::ExpiryResult{true, {4}}));
    // Third recovery after the doubled interval of 2 s.
    EXPECT_FALSE(subject.expire(3'500 * ms - 1));
    EXPECT_TRUE(subject.expire(3'500 * ms));
}

TEST(QUICVideoDatagramSenderFeedbackTest, OnlyExpiryOfTheNewestFrameRequestsAKeyframe) {
    auto subject = feedback();
    subject.recordSent(1, false, 0);
    subject.recordSent(2, false, 300 * ms);
    EXPECT_EQ(subject.expireFrames(500 * ms), (QUICVideoDatagramSenderFeedback::ExpiryResult{false, {1}}));
    EXPECT_EQ(subject.expireFrames(800 * ms), (QUICVideoDatagramSenderFeedback::ExpiryResult{true, {2}}));
    EXPECT_FALSE(subject.expire(1'800 * ms - 1));
    EXPECT_TRUE(subject.expire(1'800 * ms));
}

// A stall that ends with the receiver fully caught up leaves a keyframe owed with nothing
// outstanding. The refused frame must count as a recovery request, or the video freezes.
TEST(QUICVideoDatagramSenderFeedbackTest, RefusedFrameAfterACaughtUpStallRequestsAKeyframe) {
    auto subject = feedback();
    for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
        subject.recordSent(sequence, false, 0);
    }
    EXPECT_FALSE(subject.admitsFrame(false, 400 * ms));
    EXPECT_EQ(subject.nextDeadlineNanoseconds(), 400 * ms);
    EXPECT_TRUE(subject.receiveReceipt(0, 1, 3, 450 * ms));
    EXPECT_TRUE(subject.requiresKeyframe());
    EXPECT_EQ(subject.outstandingFrameCount(), 0);
    EXPECT_TRUE(subject.expire(450 * ms));
    // Reported once; later refusals until the keyframe is sent add no request.
    EXPECT_FALSE(subject.admitsFrame(false, 483 * ms));
    EXPECT_FALSE(subject.nextDeadlineNanoseconds().has_value());
    EXPECT_FALSE(subject.expire(500 * ms));
    EXPECT_TRUE(subject.admitsFrame(true, 516 * ms));
    subject.recordSent(4, true, 516 * ms);
    EXPECT_FALSE(subject.requiresKeyframe());
    EXPECT_TRUE(subject.admitsFrame(false, 550 * ms));

    // The same trace without an earlier refusal: the first refusal after the receipt requests.
    auto late = feedback();
    for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
        late.recordSent(sequence, false, 0);
    }
    ASSERT_TRUE(late.detectStall(400 * ms));
    ASSERT_FALSE(late.admitsFrame(false, 400 * ms));
    EXPECT_TRUE(late.expire(400 * ms));
    late.receiveReceipt(0, 1, 3, 450 * ms);
    EXPECT_FALSE(late.admitsFrame(false, 466 * ms));
    EXPECT_FALSE(late.expire(466 * ms));  // the recovery asked for at 400 ms is still pending
}

// An epoch opens with a keyframe, and a receiver still setting up its decoder answers it late: until
// its first receipt, and for at most 2 s after the opening keyframe left, nothing sent is given up
// and the receiver is not taken as stalled. After the first receipt the usual times apply.
TEST(QUICVideoDatagramSenderFeedbackTest, TheOpeningKeyframeIsWaitedForUntilTheFirstReceipt) {
    using Result = QUICVideoDatagramSenderFeedback::ExpiryResult;
    auto slow = feedback();
    slow.recordSent(0, true, 0);
    slow.recordSent(1, false, 100 * ms);
    EXPECT_EQ(slow.nextDeadlineNanoseconds(), 2'000 * ms);
    EXPECT_EQ(slow.expireFrames(1'000 * ms), (Result{false, {}}));
    EXPECT_FALSE(slow.detectStall(1'999 * ms));
    EXPECT_TRUE(slow.admitsFrame(false, 1'999 * ms));
    slow.recordSent(2, false, 1'999 * ms);
    EXPECT_TRUE(slow.receiveReceipt(0, 1, 0, 1'999 * ms));
    EXPECT_FALSE(slow.requiresKeyframe());
    // The opening is over: the frames still outstanding wait their usual lifetime, and a receiver
    // that goes quiet now is stalled after the usual threshold (plus the keyframe's capped latency).
    EXPECT_EQ(slow.nextDeadlineNanoseconds(), 2'000 * ms);
    EXPECT_EQ(slow.expireFrames(2'000 * ms), (Result{false, {1}}));
    EXPECT_EQ(slow.nextDeadlineNanoseconds(), 2'499 * ms);
    EXPECT_FALSE(slow.detectStall(2'899 * ms - 1));
    EXPECT_TRUE(slow.detectStall(2'899 * ms));

    // The opening keyframe lost as a whole, and nothing sent after it: recovered when the allowance
    // ends.
    auto lost = feedback();
    lost.recordSent(0, true, 0);
    EXPECT_EQ(lost.expireFrames(2'000 * ms - 1), (Result{false, {}}));
    EXPECT_EQ(lost.expireFrames(2'000 * ms), (Result{true, {0}}));

    // A receiver silent through the whole allowance while frames kept coming is stalled at its end.
    auto silent = feedback();
    silent.recordSent(0, true, 0);
    for (std::uint64_t sequence = 1; sequence < 20; ++sequence) {
        silent.recordSent(sequence, false, sequence * 100 * ms);
    }
    EXPECT_FALSE(silent.detectStall(2'000 * ms - 1));
    EXPECT_FALSE(silent.admitsFrame(false, 2'000 * ms));
    EXPECT_TRUE(silent.isStalled());
    EXPECT_TRUE(silent.expire(2'000 * ms));

    // An epoch that does not open with a keyframe gets no allowance.
    auto plain = feedback();
    plain.recordSent(0, false, 0);
    EXPECT_EQ(plain.nextDeadlineNanoseconds(), 500 * ms);
}

}  // namespace
}  // namespace olvista
