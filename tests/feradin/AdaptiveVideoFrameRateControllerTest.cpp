/*
 * Tests the adaptive frame rate controller through its public fields. Each case builds a
 * controller from a maximum rate, a preset and the reduce flag, then offers frames through
 * shouldAdmit. A frame carries a change ratio, an optional change centre, and forced and
 * recent-input flags. The tests then check admission, the burst end, the pacing grid and the
 * deferral fields. Together they pin the clamp of the rate to 1–240, the burst lengths and idle
 * rates of each preset, the slot tolerance and deferral delays, and how gaps or time standing
 * still reset the history.
 */
#include <gtest/gtest.h>

#include "feradin/AdaptiveVideoFrameRateController.hpp"

namespace feradin {
namespace {

using Controller = AdaptiveVideoFrameRateController;
// Times are in nanoseconds, so ms is one millisecond, and start sits 10 s into the clock.
constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t start = 10'000 * ms;

// ratio builds activity with a change ratio only and no centre; centred also passes a change
// centre.
ScreenFrameActivity ratio(double value) {
    return {value, std::nullopt, std::nullopt, {}};
}
ScreenFrameActivity centred(double value, double x, double y) {
    return {value, x, y, {}};
}

TEST(AdaptiveVideoFrameRateControllerTest, ConstructionClampsTheRate) {
    // A rate of 0 is raised to 1 and a rate of 500 is lowered to 240; 60 is kept.
    EXPECT_EQ(Controller(0, kestrand::VideoPerformancePreset::balanced, false).maximumFramesPerSecond, 1);
    EXPECT_EQ(Controller(500, kestrand::VideoPerformancePreset::balanced, false).maximumFramesPerSecond, 240);
    EXPECT_EQ(Controller(60, kestrand::VideoPerformancePreset::balanced, false).maximumFramesPerSecond, 60);
}

TEST(AdaptiveVideoFrameRateControllerTest, FirstFrameOpensTheBurst) {
    const struct {
        kestrand::VideoPerformancePreset preset;
        bool reduces;
        std::optional<double> ratio;
        std::uint64_t burstEnd;
        std::uint64_t interval;
    } cases[] = {
        {kestrand::VideoPerformancePreset::balanced, false, 0.0, start + 750 * ms, 16'666'666},
        {kestrand::VideoPerformancePreset::responsive, false, 0.0, start + 500 * ms, 16'666'666},
        {kestrand::VideoPerformancePreset::efficient, false, 0.0, start + 300 * ms, 16'666'666},
        {kestrand::VideoPerformancePreset::balanced, true, 0.01, 0, 100'000'000},
        {kestrand::VideoPerformancePreset::balanced, true, std::nullopt, start + 750 * ms, 16'666'666},
        {kestrand::VideoPerformancePreset::balanced, true, 0.08, start + 750 * ms, 16'666'666},
    };
    // The first frame is always admitted. Without reduction, even a ratio of 0 opens a burst: 750,
    // 500 or 300 ms for balanced, responsive or efficient. With reduction, a 0.01 change opens
    // none and gets a 100 ms interval, which is 10 a second. An unknown ratio, or 0.08, still
    // opens the burst. 16,666,666 is 1e9 / 60 truncated.
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.preset) * 10 + c.reduces);
        Controller controller(60, c.preset, c.reduces);
        EXPECT_TRUE(controller.shouldAdmit(start, {c.ratio, std::nullopt, std::nullopt, {}}, false, false));
        EXPECT_EQ(controller.highRateBurstEndTimestamp, c.burstEnd);
        EXPECT_EQ(controller.lastAdmittedTimestamp, start);
        EXPECT_EQ(controller.lastFrameInterval, c.interval);
    }
}

TEST(AdaptiveVideoFrameRateControllerTest, TargetRatesOutsideABurst) {
    const struct {
        kestrand::VideoPerformancePreset preset;
        bool reduces;
        std::optional<double> ratio;
        std::int64_t fps;
    } cases[] = {
        {kestrand::VideoPerformancePreset::balanced, false, 0.0, 5},
        {kestrand::VideoPerformancePreset::balanced, true, 0.0, 1},
        {kestrand::VideoPerformancePreset::responsive, false, 0.0, 1},
        {kestrand::VideoPerformancePreset::efficient, false, -1.0, 1},
        {kestrand::VideoPerformancePreset::balanced, false, 0.01, 30},
        {kestrand::VideoPerformancePreset::responsive, false, 0.01, 30},
        {kestrand::VideoPerformancePreset::efficient, false, 0.01, 15},
        {kestrand::VideoPerformancePreset::balanced, true, 0.01, 10},
        {kestrand::VideoPerformancePreset::responsive, true, 0.01, 10},
        {kestrand::VideoPerformancePreset::efficient, true, 0.01, 5},
        {kestrand::VideoPerformancePreset::balanced, true, 0.08, 60},
        {kestrand::VideoPerformancePreset::balanced, true, 0.0799, 10},
        {kestrand::VideoPerformancePreset::efficient, true, std::nullopt, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << static_cast<int>(c.preset) << " " << c.reduces << " " << c.ratio.value_or(-9));
        Controller controller(60, c.preset, c.reduces);
        // A burst end one nanosecond before `start` puts the controller just outside its burst.
        controller.highRateBurstEndTimestamp = start - 1;
        // The cases show a still screen at 5 a second for balanced but 1 otherwise, and a 0.01
        // change at 30, 30 or 15 (10, 10 or 5 with reduction). With reduction, 0.08 reaches the
        // full 60 while 0.0799 stays at 10. An unknown ratio gives the full rate.
        EXPECT_EQ(controller.targetFramesPerSecond(start, c.ratio), c.fps);
    }
    Controller slow(3, kestrand::VideoPerformancePreset::balanced, false);
    // The maximum caps the target: a 3 a second controller stays at 3 where a 60 one would get 30.
    EXPECT_EQ(slow.targetFramesPerSecond(start, 0.01), 3);
    // Inside a burst (end inclusive) the full rate applies.
    Controller bursting(60, kestrand::VideoPerformancePreset::balanced, false);
    bursting.highRateBurstEndTimestamp = start;
    EXPECT_EQ(bursting.targetFramesPerSecond(start, 0.0), 60);
}

TEST(AdaptiveVideoFrameRateControllerTest, ThreeChangedFramesExtendTheBurst) {
    Controller controller(60, kestrand::VideoPerformancePreset::balanced, true);
    // With reduction, the first two 0.02 frames count as changed but open no burst.
    controller.shouldAdmit(start, ratio(0.02), false, false);  // reduces: no burst for a minor change
    EXPECT_EQ(controller.highRateBurstEndTimestamp, 0u);
    controller.shouldAdmit(start + 10 * ms, ratio(0.02), false, false);
    EXPECT_EQ(controller.highRateBurstEndTimestamp, 0u);
    // The third consecutive changed frame opens a 750 ms burst from its own time.
    controller.shouldAdmit(start + 20 * ms, ratio(0.02), false, false);
    EXPECT_EQ(controller.consecutiveChangedFrameCount, 3);
    EXPECT_EQ(controller.highRateBurstEndTimestamp, start + 20 * ms + 750 * ms);
    // The count stays at 3, while each further changed frame pushes the end to its own time plus
    // 750 ms.
    controller.shouldAdmit(start + 30 * ms, ratio(0.5), false, false);
    EXPECT_EQ(controller.consecutiveChangedFrameCount, 3);
    EXPECT_EQ(controller.highRateBurstEndTimestamp, start + 30 * ms + 750 * ms);
    // A frame below the threshold breaks the run.
    controller.shouldAdmit(start + 40 * ms, ratio(0.019), false, false);
    EXPECT_EQ(controller.consecutiveChangedFrameCount, 0);
}

TEST(AdaptiveVideoFrameRateControllerTest, SustainedMotionExtendsTheBurst) {
    Controller controller(60, kestrand::VideoPerformancePreset::balanced, true);
    controller.shouldAdmit(start, centred(0.001, 0.5, 0.5), false, false);
    // The centre moves 0.0008 in x per frame; the first move counts 1.
    controller.shouldAdmit(start + 10 * ms, centred(0.001, 0.5008, 0.5), false, false);
    EXPECT_EQ(controller.consecutiveMotionFrameCount, 1);
    EXPECT_EQ(controller.highRateBurstEndTimestamp, 0u);
    // The second consecutive move opens a 750 ms burst.
    controller.shouldAdmit(start + 20 * ms, centred(0.001, 0.5016, 0.5), false, false);
    EXPECT_EQ(controller.consecutiveMotionFrameCount, 2);
    EXPECT_EQ(controller.highRateBurstEndTimestamp, start + 20 * ms + 750 * ms);
    // A smaller move resets the run.
    controller.shouldAdmit(start + 30 * ms, centred(0.001, 0.5017, 0.5), false, false);
    EXPECT_EQ(controller.consecutiveMotionFrameCount, 0);
    // A missing centre forgets the last one.
    EXPECT_FALSE(controller.updateMotion(std::nullopt, 0.5));
    EXPECT_FALSE(controller.lastChangedCenterX.has_value());
}

TEST(AdaptiveVideoFrameRateControllerTest, RecentInputExtendsTheBurstEveryTime) {
    Controller controller(60, kestrand::VideoPerformancePreset::efficient, true);
    // The input flag opens a burst even with no change, and each frame with input restarts it from
    // its own time: 300 ms for efficient, so start + 50 ms ends at start + 350 ms.
    controller.shouldAdmit(start, ratio(0.0), false, true);
    EXPECT_EQ(controller.highRateBurstEndTimestamp, start + 300 * ms);
    controller.shouldAdmit(start + 50 * ms, ratio(0.0), false, true);
    EXPECT_EQ(controller.highRateBurstEndTimestamp, start + 350 * ms);
}

TEST(AdaptiveVideoFrameRateControllerTest, PacingSlotsAt60) {
    Controller controller(60, kestrand::VideoPerformancePreset::balanced, false);
    ASSERT_TRUE(controller.shouldAdmit(start, ratio(1.0), false, false));
    // 15.8 ms later: within the 1 ms tolerance of the 16,666,666 slot; the grid is kept.
    ASSERT_TRUE(controller.shouldAdmit(start + 15'800'000, ratio(1.0), false, false));
    // The next slot follows the grid, not the actual admission time.
    EXPECT_EQ(controller.lastScheduledTimestamp, start + 16'666'666);
    EXPECT_EQ(controller.lastAdmittedTimestamp, start + 15'800'000);
    // 5 ms after an aligned admission: deferred by max(8,333,333 - 5,000,000, 11,666,666 - 1,000,000).
    Controller fresh(60, kestrand::VideoPerformancePreset::balanced, false);
    fresh.shouldAdmit(start, ratio(1.0), false, false);
    EXPECT_FALSE(fresh.shouldAdmit(start + 5 * ms, ratio(1.0), false, false));
    // The frame becomes due at 5 + 10.666666 = 15.666666 ms, which is the slot less the 1 ms
    // tolerance.
    EXPECT_EQ(fresh.deferredFrameDelayNanoseconds, 10'666'666u);
    ASSERT_TRUE(fresh.deferredSchedule);
    // The schedule holds the slot, the time the frame is due and the interval used.
    EXPECT_EQ(*fresh.deferredSchedule,
              (Controller::DeferredSchedule{start + 16'666'666, start + 5 * ms + 10'666'666, 16'666'666}));
    // The deferred frame is admitted later without asking again, taking the recorded slot.
    fresh.commitDeferredAdmission(start + 15 * ms);
    EXPECT_EQ(fresh.lastAdmittedTimestamp, start + 5 * ms + 10'666'666);
    EXPECT_EQ(fresh.lastScheduledTimestamp, start + 16'666'666);
    EXPECT_EQ(fresh.lastFrameInterval, 16'666'666u);
    EXPECT_FALSE(fresh.deferredSchedule);
    EXPECT_FALSE(fresh.deferredFrameDelayNanoseconds);
    // Without a schedule the commit anchors at now.
    fresh.commitDeferredAdmission(start + 40 * ms);
    // With no schedule, the grid restarts at the commit time and the interval is cleared.
    EXPECT_EQ(fresh.lastScheduledTimestamp, start + 40 * ms);
    EXPECT_FALSE(fresh.lastFrameInterval);
}

TEST(AdaptiveVideoFrameRateControllerTest, LateFramesReanchorTheGrid) {
    Controller controller(60, kestrand::VideoPerformancePreset::balanced, false);
    controller.shouldAdmit(start, ratio(1.0), false, false);
    // 40 ms later: more than a whole interval past the slot, so the grid restarts at now.
    ASSERT_TRUE(controller.shouldAdmit(start + 40 * ms, ratio(1.0), false, false));
    EXPECT_EQ(controller.lastScheduledTimestamp, start + 40 * ms);
    // 20 ms later: late, but by less than an interval, so the slot is kept.
    ASSERT_TRUE(controller.shouldAdmit(start + 60 * ms, ratio(1.0), false, false));
    EXPECT_EQ(controller.lastScheduledTimestamp, start + 40 * ms + 16'666'666);
}

TEST(AdaptiveVideoFrameRateControllerTest, ToleranceAt240) {
    Controller controller(240, kestrand::VideoPerformancePreset::balanced, false);
    controller.shouldAdmit(start, ratio(1.0), false, false);
    // I = 4,166,666, tolerance I / 8 = 520,833.
    EXPECT_TRUE(Controller(controller).shouldAdmit(start + 4'166'666 - 520'833, ratio(1.0), false, false));
    // One nanosecond earlier falls outside the tolerance. The remaining 1 ns wait is reported as a
    // delay of 1,000,000 ns.
    EXPECT_FALSE(controller.shouldAdmit(start + 4'166'666 - 520'834, ratio(1.0), false, false));
    EXPECT_EQ(controller.deferredFrameDelayNanoseconds, 1'000'000u);
}

TEST(AdaptiveVideoFrameRateControllerTest, ForcedFramesAlwaysPassAndClearTheInterval) {
    Controller controller(60, kestrand::VideoPerformancePreset::balanced, false);
    controller.shouldAdmit(start, ratio(1.0), false, false);
    // A forced frame is admitted even 1 ms after the last frame with no change.
    ASSERT_TRUE(controller.shouldAdmit(start + 1 * ms, ratio(0.0), true, false));
    EXPECT_EQ(controller.lastAdmittedTimestamp, start + 1 * ms);
    EXPECT_EQ(controller.lastScheduledTimestamp, start + 1 * ms);
    EXPECT_FALSE(controller.lastFrameInterval);
    // The next frame is anchored at the forced frame's time.
    EXPECT_FALSE(controller.shouldAdmit(start + 2 * ms, ratio(1.0), false, false));
    EXPECT_EQ(controller.deferredSchedule->scheduledTimestamp, start + 1 * ms + 16'666'666);
}

TEST(AdaptiveVideoFrameRateControllerTest, TimeStandingStillResetsPacing) {
    // The second frame arrives at the same instant as the first, or 5 ms before it.
    for (const std::uint64_t second : {start, start - 5 * ms}) {
        Controller controller(60, kestrand::VideoPerformancePreset::balanced, false);
        controller.shouldAdmit(start, centred(1.0, 0.5, 0.5), false, false);
        const auto burstEnd = controller.highRateBurstEndTimestamp;
        ASSERT_NE(burstEnd, 0u);
        // Pacing restarts: admitted as a first frame, and no new burst opens.
        EXPECT_TRUE(controller.shouldAdmit(second, ratio(0.0), false, false));
        // The burst opened by the first frame is dropped rather than kept.
        EXPECT_EQ(controller.highRateBurstEndTimestamp, 0u);
        EXPECT_EQ(controller.lastAdmittedTimestamp, second);
        EXPECT_EQ(controller.lastObservedTimestamp, second);
    }
}

TEST(AdaptiveVideoFrameRateControllerTest, GapsForgetMotionAndOpenBursts) {
    Controller controller(60, kestrand::VideoPerformancePreset::balanced, false);
    // A 0.05 change whose centre moves 0.1 in x counts as both a change and motion.
    controller.shouldAdmit(start, centred(0.05, 0.1, 0.1), false, false);
    controller.shouldAdmit(start + 10 * ms, centred(0.05, 0.2, 0.1), false, false);
    EXPECT_EQ(controller.consecutiveMotionFrameCount, 1);
    EXPECT_EQ(controller.consecutiveChangedFrameCount, 2);
    // 100 ms: motion history forgotten, no burst yet.
    controller.highRateBurstEndTimestamp = 0;
    // After a 100 ms gap, both runs restart even though the centre keeps moving.
    controller.shouldAdmit(start + 110 * ms, centred(0.0, 0.3, 0.1), false, false);
    EXPECT_EQ(controller.consecutiveMotionFrameCount, 0);
    EXPECT_EQ(controller.consecutiveChangedFrameCount, 0);
    EXPECT_EQ(controller.highRateBurstEndTimestamp, 0u);
    // 250 ms: a burst opens, replacing the end.
    controller.shouldAdmit(start + 360 * ms, ratio(0.0), false, false);
    // After a 250 ms gap, even a still frame opens a 750 ms burst.
    EXPECT_EQ(controller.highRateBurstEndTimestamp, start + 360 * ms + 750 * ms);
}

TEST(AdaptiveVideoFrameRateControllerTest, SmallChangeAfterAStillScreenIsAdmittedAtOnce) {
    // A small change (a 40x40 square of a 1280x800 screen) outside a burst is paced at 30 a second:
    // one that follows the last frame by more than that interval, as a click or a key at a still
    // login window does, goes through at once; a quicker one waits for its slot.
    const double small = 1600.0 / (1280.0 * 800.0);
    const struct {
        std::uint64_t still;
        bool admitted;
        std::optional<std::uint64_t> delay;
    } cases[] = {
        {20 * ms, false, 12'333'333},   // slot at 33,333,333, less the 1 ms tolerance
        {33 * ms, true, std::nullopt},  // within the tolerance of the slot
        {40 * ms, true, std::nullopt},
        {300 * ms, true, std::nullopt},  // long enough to open a burst as well
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.still / ms);
        Controller controller(60, kestrand::VideoPerformancePreset::balanced, false);
        // The first frame is admitted and opens a burst; the burst is then cleared so the second
        // frame is paced at 30 a second.
        ASSERT_TRUE(controller.shouldAdmit(start, ratio(small), false, false));
        controller.highRateBurstEndTimestamp = 0;
        // At 20 ms the wait is 33,333,333 − 1,000,000 − 20,000,000 = 12,333,333 ns. At 33 ms the
        // frame is 0.333 ms early, which is within the tolerance.
        EXPECT_EQ(controller.shouldAdmit(start + c.still, ratio(small), false, false), c.admitted);
        EXPECT_EQ(controller.deferredFrameDelayNanoseconds, c.delay);
    }
}

TEST(AdaptiveVideoFrameRateControllerTest, StillScreenPacedAtFiveFramesASecond) {
    Controller controller(60, kestrand::VideoPerformancePreset::balanced, false);
    int admittedAfterBurst = 0;
    // Offer a still frame every 10 ms; count the admissions of one second after the first burst.
    for (std::uint64_t now = start; now < start + 2000 * ms; now += 10 * ms) {
        const bool admitted = controller.shouldAdmit(now, ratio(0.0), false, false);
        if (now >= start + 1000 * ms && admitted) {
            ++admittedAfterBurst;
        }
    }
    EXPECT_EQ(admittedAfterBurst, 5);
    // resetDynamicState clears the pacing, burst and motion history, leaving a controller equal to
    // a new one with the same settings.
    controller.resetDynamicState();
    EXPECT_EQ(controller, Controller(60, kestrand::VideoPerformancePreset::balanced, false));
}

}  // namespace
}  // namespace feradin
