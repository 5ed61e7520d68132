/*
 * Tests how VideoEncoder admits captured frames into the encoder session through a one-slot
 * mailbox: forced first keyframes, replacement of a waiting frame, back-pressure retries on a
 * timer, timestamp rules, per-frame failures, keyframe requests and adaptive pacing. The harness
 * captures frames, answers submissions by index as key or delta frames, holds the configuration or
 * answered frames before they reach the owner, and advances a manual clock. Snapshots expose the
 * encoder's internal state.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "VideoEncoderHarness.hpp"
#include "feradin/VideoEncoder.hpp"

namespace feradin {
namespace {

using testing::VideoEncoderHarness;
using namespace std::chrono_literals;

// Only the first frame is forced. Once it is submitted the pending force flag is cleared.
TEST(VideoEncoderAdmissionTest, FirstFrameIsForced) {
    VideoEncoderHarness h;
    h.start();
    h.capture(1'000);
    h.capture(2'000);
    ASSERT_EQ(h.session().submissionCount(), 2u);
    EXPECT_TRUE(h.session().submissions[0].forceKeyframe);
    EXPECT_FALSE(h.session().submissions[1].forceKeyframe);
    EXPECT_FALSE(h.encoder->snapshot().pendingForceKeyframe);
}

// Two encodes without a drain share one mailbox slot. Only the newer frame is submitted, and the
// scheduled-loop flag lasts until the drain.
TEST(VideoEncoderAdmissionTest, NewerFrameSupersedesTheWaitingOne) {
    VideoEncoderHarness h;
    h.start();
    h.encoder->encode(h.frame(1'000), h.changed());
    h.encoder->encode(h.frame(2'000), h.changed());
    EXPECT_TRUE(h.encoder->snapshot().mailboxIsLoopScheduled);
    h.drain();
    ASSERT_EQ(h.session().submissionCount(), 1u);
    EXPECT_EQ(h.session().submissions[0].presentationTimestampNanoseconds, 2'000);
    EXPECT_FALSE(h.encoder->snapshot().mailboxIsLoopScheduled);
}

// The newer frame's activity is kept unless it reports no change; then the replaced frame's
// activity is kept, so a change is not lost. Unmeasured activity from the newer frame wins even
// over movement.
TEST(VideoEncoderAdmissionTest, CarryOverKeepsTheChangeOfTheReplacedFrame) {
    const ScreenFrameActivity moving{0.3, 0.2, 0.7, {{0, 0, 0.5, 0.6}}};
    const ScreenFrameActivity still{0.0, std::nullopt, std::nullopt, {}};
    const ScreenFrameActivity small{0.01, 0.9, 0.9, {}};
    const struct {
        const char* name;
        ScreenFrameActivity replaced;
        ScreenFrameActivity newer;
        ScreenFrameActivity kept;
    } cases[] = {
        {"still over moving", moving, still, moving},
        {"still over unmeasured", ScreenFrameActivity::unmeasured(), still,
         ScreenFrameActivity::unmeasured()},
        {"still over still", still, still, still},
        {"moving over still", still, small, small},
        {"unmeasured over moving", moving, ScreenFrameActivity::unmeasured(),
         ScreenFrameActivity::unmeasured()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VideoEncoderHarness h;
        h.start();
        h.encoder->encode(h.frame(1'000), c.replaced);
        h.encoder->encode(h.frame(2'000), c.newer);
        EXPECT_EQ(h.encoder->snapshot().pendingEntryActivity, c.kept);
    }
}

// The retry delay is the frame interval rounded, 1e9/30 → 33,333,333, but it is never shorter than
// the 60 fps value of 16,666,667, and a rate of 0 waits 1 s. The block warning is logged at most
// once a second, so only the 1 s delay logs a second warning at its retry.
TEST(VideoEncoderAdmissionTest, BackPressureRetriesAfterAFrameInterval) {
    const struct {
        std::int64_t fps;
        std::uint64_t delay;
    } cases[] = {{30, 33'333'333}, {60, 16'666'667}, {120, 16'666'667}, {0, 1'000'000'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps);
        VideoEncoderHarness h;
        h.settings.quality.framesPerSecond = c.fps;
        h.start();
        h.capture(1'000);
        h.capture(2'000);
        h.capture(3'000);  // 2 encoding: blocked
        ASSERT_EQ(h.session().submissionCount(), 2u);
        auto snapshot = h.encoder->snapshot();
        EXPECT_EQ(snapshot.pendingEntryDeadline, h.clock.now() + c.delay);
        EXPECT_FALSE(snapshot.pendingEntryAllowsDeferredAdmission);
        EXPECT_EQ(h.loggedCount("BRIVONENCODE/HOST Video encoder admission blocked: 2 active, 2 outstanding"),
                  1u);
        // The timer retries at the deadline: still blocked, warned no more within the second.
        h.advance(std::chrono::nanoseconds(c.delay));
        EXPECT_EQ(h.session().submissionCount(), 2u);
        EXPECT_EQ(h.loggedCount("BRIVONENCODE/HOST Video encoder admission blocked"),
                  c.delay >= 1'000'000'000 ? 2u : 1u);
        // Once a frame comes back the waiting one is admitted at its next retry.
        h.answer(0, true);
        h.advance(std::chrono::nanoseconds(c.delay));
        EXPECT_EQ(h.session().submissionCount(), 3u);
        EXPECT_EQ(h.session().submissions[2].presentationTimestampNanoseconds, 3'000);
    }
}

// Answered frames that are held before the owner still count as outstanding. Three outstanding
// frames block a fourth even though none is encoding, and releasing one lets the next retry, at
// the 60 fps interval, admit it.
TEST(VideoEncoderAdmissionTest, ThreeOutstandingBlockWithNoneEncoding) {
    VideoEncoderHarness h;
    h.holdFrames = true;
    h.start();
    for (std::size_t i = 0; i < 3; ++i) {
        h.capture(1'000 * static_cast<std::int64_t>(i + 1));
        h.answer(i, true);
    }
    // Frame 1 is being handed over; 2 and 3 wait for it.
    auto snapshot = h.encoder->snapshot();
    EXPECT_TRUE(snapshot.activeFrameIdentifiers.empty());
    EXPECT_EQ(snapshot.outstandingFrameCount, 3);
    h.capture(4'000);
    EXPECT_EQ(h.session().submissionCount(), 3u);
    EXPECT_TRUE(h.encoder->snapshot().pendingEntryDeadline.has_value());
    h.releaseHeldFrame();
    EXPECT_EQ(h.encoder->snapshot().outstandingFrameCount, 2);
    h.advance(16'666'667ns);
    EXPECT_EQ(h.session().submissionCount(), 4u);
}

// Each submitted timestamp is at least one above the previous one: 5000 again becomes 5001, and
// 4000 becomes 5002.
TEST(VideoEncoderAdmissionTest, TimestampsStrictlyIncrease) {
    VideoEncoderHarness h;
    h.start();
    h.capture(5'000);
    h.answer(0, true);
    h.capture(5'000);
    h.answer(1, false);
    h.capture(4'000);
    ASSERT_EQ(h.session().submissionCount(), 3u);
    EXPECT_EQ(h.session().submissions[1].presentationTimestampNanoseconds, 5'001);
    EXPECT_EQ(h.session().submissions[2].presentationTimestampNanoseconds, 5'002);
}

// A missing or negative timestamp fails only that frame. Its identifier 2 is still used up, so the
// next one is 3, and no keyframe is demanded afterwards.
TEST(VideoEncoderAdmissionTest, InvalidTimestampFailsOnlyThatFrame) {
    for (const std::optional<std::int64_t> pts :
         {std::optional<std::int64_t>(), std::optional<std::int64_t>(-1)}) {
        VideoEncoderHarness h;
        h.start();
        h.capture(1'000);
        h.answer(0, true);
        h.capture(pts);
        ASSERT_EQ(h.errors.size(), 1u);
        EXPECT_EQ(h.errors[0], VideoEncoderError(VideoEncoderError::Code::invalidPresentationTimestamp));
        const auto snapshot = h.encoder->snapshot();
        EXPECT_FALSE(snapshot.requiresKeyframeForDelivery);
        EXPECT_FALSE(snapshot.pendingForceKeyframe);
        EXPECT_EQ(snapshot.outstandingFrameCount, 0);
        EXPECT_EQ(snapshot.nextDeliveryIdentifier, 3u);
        EXPECT_TRUE(
            h.logged("BRIVONENCODE/HOST Video encode failed for frame 2: invalidPresentationTimestamp"));
    }
}

// The fake session's encode returns status -22, and that status is carried in the error. Because
// the failed frame was forced, the force flag is restored.
TEST(VideoEncoderAdmissionTest, RejectedSubmissionFailsTheFrame) {
    VideoEncoderHarness h;
    h.factory->configure = [](fakes::FakeEncoderSessionState& state) {
        state.encodeStatus = -22;
        return 0;
    };
    h.start();
    h.capture(1'000);
    ASSERT_EQ(h.errors.size(), 1u);
    EXPECT_EQ(h.errors[0], VideoEncoderError::withStatus(VideoEncoderError::Code::encodeFailed, -22));
    // It was forced, so the next frame is forced again.
    EXPECT_TRUE(h.encoder->snapshot().pendingForceKeyframe);
}

// Before any frame, a request submits nothing and only sets the force flag for the next capture.
TEST(VideoEncoderAdmissionTest, KeyframeRequestBeforeAnyFrame) {
    VideoEncoderHarness h;
    h.start();
    h.capture(1'000);
    h.answer(0, true);
    VideoEncoderHarness fresh;
    fresh.start();
    fresh.encoder->requestKeyframe();
    fresh.drain();
    EXPECT_EQ(fresh.session().submissionCount(), 0u);
    EXPECT_TRUE(fresh.encoder->snapshot().pendingForceKeyframe);
    fresh.capture(1'000);
    EXPECT_TRUE(fresh.session().submissions[0].forceKeyframe);
}

// The latest frame is re-encoded as a keyframe with its timestamp moved forward by the time since
// capture: 2,000 + 40,000,000 ns. Delivery then waits for a keyframe.
TEST(VideoEncoderAdmissionTest, KeyframeRequestReencodesTheLatestFrame) {
    VideoEncoderHarness h;
    h.start();
    h.capture(1'000);
    h.answer(0, true);
    h.capture(2'000);
    h.answer(1, false);
    h.advance(40ms);
    h.encoder->requestKeyframe();
    h.drain();
    ASSERT_EQ(h.session().submissionCount(), 3u);
    const auto& again = h.session().submissions[2];
    EXPECT_TRUE(again.forceKeyframe);
    EXPECT_EQ(again.frame, h.session().submissions[1].frame);
    // Moved forward by the 40 ms since capture.
    EXPECT_EQ(again.presentationTimestampNanoseconds, 2'000 + 40'000'000);
    const auto snapshot = h.encoder->snapshot();
    EXPECT_TRUE(snapshot.requiresKeyframeForDelivery);
    EXPECT_FALSE(snapshot.pendingForceKeyframe);
}

// A keyframe that has not reached the owner yet answers a request as well as a new one: it is
// handed over after the request came. At a session's start the host asks as soon as its client has
// acknowledged the configuration, while the first keyframe still waits behind that configuration.
TEST(VideoEncoderAdmissionTest, AKeyframeNotYetHandedOverAnswersARequest) {
    // In the first two cases a keyframe is still ahead of the request, so nothing new is submitted
    // and the delivery state stays as it was. In the third, the held keyframe was handed over
    // before the request, so it is re-encoded. With no time elapsed its timestamp 1000 is raised
    // to 1001 by the strictly increasing rule.
    struct Case {
        const char* name;
        std::function<void(VideoEncoderHarness&)> before;  // after start, before the request
        std::size_t submissions;                           // after the request
        std::vector<std::string> deliveries;               // once everything was answered
    };
    const std::vector<Case> cases{
        {"waits behind the configuration",
         [](VideoEncoderHarness& h) {
             h.holdConfig = true;
             h.capture(1'000);
             h.answer(0, true);
         },
         1,
         {"config", "frame 1000 key"}},
        {"forced and still encoding",
         [](VideoEncoderHarness& h) { h.capture(1'000); },
         1,
         {"config", "frame 1000 key"}},
        {"already handed over",
         [](VideoEncoderHarness& h) {
             h.holdFrames = true;
             h.capture(1'000);
             h.answer(0, true);
         },
         2,
         {"config", "frame 1000 key", "frame 1001 key"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VideoEncoderHarness h;
        h.start();
        c.before(h);
        const auto before = h.encoder->snapshot();
        h.encoder->requestKeyframe();
        h.drain();
        EXPECT_EQ(h.session().submissionCount(), c.submissions);
        if (c.submissions == 1) {
            const auto after = h.encoder->snapshot();
            EXPECT_EQ(after.requiresKeyframeForDelivery, before.requiresKeyframeForDelivery);
            EXPECT_EQ(after.minimumDeliverableFrameIdentifier, before.minimumDeliverableFrameIdentifier);
            EXPECT_EQ(after.pendingForceKeyframe, before.pendingForceKeyframe);
            EXPECT_EQ(after.pendingDeliveryIdentifiers, before.pendingDeliveryIdentifiers);
        }
        // Only the "forced and still encoding" case leaves the first submission unanswered.
        if (h.session().submissions[0].answered == false) {
            h.answer(0, true);
        }
        // The holds are lifted and all later submissions are answered as keyframes, so every case
        // ends with complete delivery.
        h.holdConfig = false;
        h.holdFrames = false;
        h.releaseHeldConfig();
        h.releaseHeldFrame();
        for (std::size_t index = 1; index < h.session().submissionCount(); ++index) {
            h.answer(index, true);
        }
        EXPECT_EQ(h.deliveries, c.deliveries);
    }
}

// A delta frame waiting behind a held frame is dropped by the request: it leaves the pending list,
// is marked failed and no longer counts as outstanding. In k the waiting frame is itself a
// keyframe, so it stays pending.
TEST(VideoEncoderAdmissionTest, KeyframeRequestDiscardsPendingDeltaFrames) {
    VideoEncoderHarness h;
    h.holdFrames = true;
    h.start();
    h.capture(1'000);
    h.answer(0, true);  // handed over and held
    h.capture(2'000);
    h.answer(1, false);  // waits behind frame 1
    h.encoder->requestKeyframe();
    auto snapshot = h.encoder->snapshot();
    EXPECT_TRUE(snapshot.pendingDeliveryIdentifiers.empty());
    EXPECT_EQ(snapshot.failedFrameIdentifiers, (std::set<std::uint64_t>{2}));
    EXPECT_EQ(snapshot.outstandingFrameCount, 1);

    VideoEncoderHarness k;
    k.holdFrames = true;
    k.start();
    k.capture(1'000);
    k.answer(0, true);
    k.capture(2'000);
    k.answer(1, true);
    k.encoder->requestKeyframe();
    EXPECT_EQ(k.encoder->snapshot().pendingDeliveryIdentifiers, (std::vector<std::uint64_t>{2}));
}

// 5 ms after a full-change frame at 60 fps, the next frame is deferred rather than blocked. Its
// deadline is the controller's deferred delay, and at that deadline it is admitted without a new
// decision, taking the recorded scheduled and admission timestamps.
TEST(VideoEncoderAdmissionTest, AdaptivePacingDefersAndCommitsTheSlot) {
    VideoEncoderHarness h;
    h.settings.usesAdaptiveFrameRate = true;
    h.start();
    h.capture(1'000);  // forced, admitted at once
    h.answer(0, true);
    h.capture(2'000, h.changed(1.0));  // 60 fps: the first paced frame is anchored at the forced one
    h.answer(1, false);
    h.advance(5ms);
    h.capture(3'000, h.changed(1.0));
    ASSERT_EQ(h.session().submissionCount(), 2u);
    auto snapshot = h.encoder->snapshot();
    ASSERT_TRUE(snapshot.pendingEntryDeadline);
    EXPECT_TRUE(snapshot.pendingEntryAllowsDeferredAdmission);
    const auto deferred = snapshot.frameRateController.deferredSchedule;
    ASSERT_TRUE(deferred);
    EXPECT_EQ(*snapshot.pendingEntryDeadline,
              h.clock.now() + *snapshot.frameRateController.deferredFrameDelayNanoseconds);
    // At the deadline the frame goes in without a second decision and takes the recorded slot.
    h.advance(std::chrono::nanoseconds(*snapshot.pendingEntryDeadline - h.clock.now()));
    ASSERT_EQ(h.session().submissionCount(), 3u);
    snapshot = h.encoder->snapshot();
    EXPECT_EQ(snapshot.frameRateController.lastScheduledTimestamp, deferred->scheduledTimestamp);
    EXPECT_EQ(snapshot.frameRateController.lastAdmittedTimestamp, deferred->earliestAdmission);
}

// Remote input 999,999,999 ns before a capture starts a full-rate burst that ends 300 ms after it.
// Input 1,000,000,001 ns before starts none, so the burst end stays in the past.
TEST(VideoEncoderAdmissionTest, RecentRemoteInputKeepsTheFullRate) {
    VideoEncoderHarness h;
    h.settings.usesAdaptiveFrameRate = true;
    h.settings.frameRateController =
        AdaptiveVideoFrameRateController(60, kestrand::VideoPerformancePreset::efficient, true);
    h.start();
    h.capture(1'000, h.changed(0.0));
    h.answer(0, true);
    h.advance(2s);
    h.lastRemoteInput = h.clock.now() - 999'999'999;
    h.capture(2'000, h.changed(0.0));
    EXPECT_EQ(h.encoder->snapshot().frameRateController.highRateBurstEndTimestamp,
              h.clock.now() + 300'000'000);
    h.answer(1, false);
    h.advance(2s);
    h.lastRemoteInput = h.clock.now() - 1'000'000'001;
    h.capture(3'000, h.changed(0.0));
    EXPECT_LT(h.encoder->snapshot().frameRateController.highRateBurstEndTimestamp, h.clock.now());
}

}  // namespace
}  // namespace feradin
