/*
 * Decides, for each offered frame, whether it is encoded now or deferred, and keeps the pacing
 * state that decision needs. `shouldAdmit` first reads the gap since the last call to break runs
 * or open a high-rate burst. It then updates the motion and changed-area counters, which may
 * extend the burst. Finally it checks the frame against a grid of slots at the target rate. A
 * refused frame leaves `deferredSchedule` and `deferredFrameDelayNanoseconds` set. When the caller
 * later encodes it, it calls `commitDeferredAdmission` so the grid continues from that slot.
 */
#include "feradin/AdaptiveVideoFrameRateController.hpp"

#include <algorithm>

namespace feradin {

namespace {

// In nanoseconds; used as the smallest deferral and as the early-admission tolerance up to 125
// fps.
constexpr std::uint64_t oneMillisecond = 1'000'000;
// On the third consecutive frame at or above the changed-area threshold, the burst is extended
// even without input; the count is capped here.
constexpr std::int64_t maximumChangedRun = 3;

// Clamps instead of wrapping, so a burst end near the top of the range cannot become a small
// timestamp that has already passed.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

}  // namespace

// The lower bound of 1 keeps the `1e9 / fps` interval in `shouldAdmit` from dividing by zero.
AdaptiveVideoFrameRateController::AdaptiveVideoFrameRateController(
    std::int64_t maximumFramesPerSecond, kestrand::VideoPerformancePreset performancePreset,
    bool reducesMinorUpdates)
    : maximumFramesPerSecond(std::clamp<std::int64_t>(maximumFramesPerSecond, 1, 240)),
      performancePreset(performancePreset),
      reducesMinorUpdates(reducesMinorUpdates) {}

std::uint64_t AdaptiveVideoFrameRateController::highRateBurstDuration(
    kestrand::VideoPerformancePreset preset) {
    // Balanced and any unlisted value fall through to 750 ms.
    switch (preset) {
        case kestrand::VideoPerformancePreset::responsive:
            return 500'000'000;
        case kestrand::VideoPerformancePreset::efficient:
            return 300'000'000;
        case kestrand::VideoPerformancePreset::balanced:
            break;
    }
    return 750'000'000;
}

double AdaptiveVideoFrameRateController::changedAreaThreshold(kestrand::VideoPerformancePreset preset) {
    switch (preset) {
        case kestrand::VideoPerformancePreset::responsive:
            return 0.005;
        case kestrand::VideoPerformancePreset::efficient:
            return 0.04;
        case kestrand::VideoPerformancePreset::balanced:
            break;
    }
    return 0.02;
}

// Rebuilding from the three settings also puts the tuning fields, such as `highMotionAreaRatio`,
// back to their defaults.
void AdaptiveVideoFrameRateController::resetDynamicState() {
    *this = AdaptiveVideoFrameRateController(maximumFramesPerSecond, performancePreset, reducesMinorUpdates);
}

void AdaptiveVideoFrameRateController::forgetMotion() {
    lastChangedCenterX.reset();
    lastChangedCenterY.reset();
    consecutiveMotionFrameCount = 0;
}

bool AdaptiveVideoFrameRateController::updateMotion(std::optional<double> centerX,
                                                    std::optional<double> centerY) {
    if (!centerX || !centerY) {
        forgetMotion();
        return false;
    }
    bool sustained = false;
    if (lastChangedCenterX && lastChangedCenterY) {
        const double dx = *centerX - *lastChangedCenterX;
        const double dy = *centerY - *lastChangedCenterY;
        if (dx * dx + dy * dy >= changedCenterMotionThreshold * changedCenterMotionThreshold) {
            const std::int64_t count = consecutiveMotionFrameCount + 1;
            sustained = count >= sustainedMotionFrameCount;
            consecutiveMotionFrameCount = std::min(count, sustainedMotionFrameCount);
        } else {
            consecutiveMotionFrameCount = 0;
        }
    } else {
        consecutiveMotionFrameCount = 0;
    }
    lastChangedCenterX = centerX;
    lastChangedCenterY = centerY;
    return sustained;
}

// Example, balanced at 60 fps: ratio 0.01 gives 30, or 10 with `reducesMinorUpdates`; ratio 0
// gives 5 or 1. No ratio, an open burst or a ratio of at least 0.08 gives the full 60.
std::int64_t AdaptiveVideoFrameRateController::targetFramesPerSecond(std::uint64_t now,
                                                                     std::optional<double> ratio) const {
    const std::int64_t m = maximumFramesPerSecond;
    if (!ratio || now <= highRateBurstEndTimestamp || *ratio >= highMotionAreaRatio) {
        return m;
    }
    const bool efficient = performancePreset == kestrand::VideoPerformancePreset::efficient;
    if (*ratio > 0) {
        if (!reducesMinorUpdates) {
            return std::min<std::int64_t>(m, efficient ? 15 : 30);
        }
        return std::min<std::int64_t>(m, efficient ? 5 : 10);
    }
    if (performancePreset == kestrand::VideoPerformancePreset::balanced && !reducesMinorUpdates) {
        return std::min<std::int64_t>(m, 5);
    }
    return std::min<std::int64_t>(m, 1);
}

void AdaptiveVideoFrameRateController::openBurst(std::uint64_t now, std::optional<double> ratio) {
    // With `reducesMinorUpdates`, only an unknown or large change opens a burst.
    if (!reducesMinorUpdates || !ratio || *ratio >= highMotionAreaRatio) {
        highRateBurstEndTimestamp = saturatingAdd(now, highRateBurstDuration(performancePreset));
    }
}

void AdaptiveVideoFrameRateController::extendBurst(std::uint64_t now) {
    // The max keeps an extension from shortening a burst that already reaches further.
    highRateBurstEndTimestamp =
        std::max(highRateBurstEndTimestamp, saturatingAdd(now, highRateBurstDuration(performancePreset)));
}

bool AdaptiveVideoFrameRateController::shouldAdmit(std::uint64_t now, const ScreenFrameActivity& activity,
                                                   bool forced, bool recentInput) {
    deferredSchedule.reset();
    deferredFrameDelayNanoseconds.reset();
    const auto ratio = activity.changedAreaRatio;

    if (!lastObservedTimestamp) {
        openBurst(now, ratio);
    } else if (*lastObservedTimestamp < now) {
        const std::uint64_t gap = now - *lastObservedTimestamp;
        // A gap of 100 ms breaks motion and changed runs; a gap of 250 ms also opens a fresh
        // burst.
        if (gap >= continuousChangeGapNanoseconds) {
            forgetMotion();
            consecutiveChangedFrameCount = 0;
        }
        if (gap >= inactiveGapNanoseconds) {
            openBurst(now, ratio);
        }
    } else {
        // The clock did not advance: start pacing afresh rather than trust the old grid.
        lastAdmittedTimestamp.reset();
        lastScheduledTimestamp.reset();
        lastFrameInterval.reset();
        forgetMotion();
        consecutiveChangedFrameCount = 0;
        highRateBurstEndTimestamp = 0;
    }
    lastObservedTimestamp = now;

    const bool sustained = updateMotion(activity.changedCenterX, activity.changedCenterY);
    const bool trigger = recentInput || sustained;

    // Below the threshold, only recent input or sustained motion extends the burst.
    if (!ratio || *ratio < changedAreaThreshold(performancePreset)) {
        consecutiveChangedFrameCount = 0;
        if (trigger) {
            extendBurst(now);
        }
    } else {
        const std::int64_t count = consecutiveChangedFrameCount + 1;
        if (count >= maximumChangedRun) {
            consecutiveChangedFrameCount = maximumChangedRun;
            extendBurst(now);
        } else {
            consecutiveChangedFrameCount = count;
            if (trigger) {
                extendBurst(now);
            }
        }
    }

    // A forced frame restarts the grid at `now`; clearing the interval makes the next frame anchor
    // on the admitted time.
    if (forced) {
        lastAdmittedTimestamp = now;
        lastScheduledTimestamp = now;
        lastFrameInterval.reset();
        return true;
    }

    const std::int64_t fps = targetFramesPerSecond(now, ratio);
    const std::uint64_t interval = 1'000'000'000ULL / static_cast<std::uint64_t>(fps);
    if (!lastAdmittedTimestamp) {
        lastAdmittedTimestamp = now;
        lastScheduledTimestamp = now;
        lastFrameInterval = interval;
        return true;
    }

    // At an unchanged rate, slots follow the previous slot, so lateness does not accumulate; after
    // a rate change they count from the last admission.
    const std::uint64_t anchor = (lastFrameInterval == interval && lastScheduledTimestamp)
                                     ? *lastScheduledTimestamp
                                     : *lastAdmittedTimestamp;
    std::uint64_t slot = 0;
    const bool slotOverflows = __builtin_add_overflow(anchor, interval, &slot);
    const std::uint64_t half = interval / 2;
    // Above 125 fps one eighth of an interval, e.g. about 0.52 ms at 240 fps.
    const std::uint64_t tolerance = fps <= 125 ? oneMillisecond : interval / 8;
    const std::uint64_t lastAdmitted = *lastAdmittedTimestamp;

    // Example at 30 fps: with the last slot at 0 and `now` at 32.5 ms, the slot at 33.33 ms is
    // 0.83 ms away, within 1 ms, so the frame is admitted. Admissions are never closer than half
    // an interval.
    if (lastAdmitted < now && now - lastAdmitted >= half && !slotOverflows &&
        (now >= slot || slot - now <= tolerance)) {
        lastAdmittedTimestamp = now;
        // More than a whole interval past the slot, the grid moves to `now` instead of chasing old
        // slots.
        lastScheduledTimestamp = (now <= slot || now - slot < interval) ? slot : now;
        lastFrameInterval = interval;
        return true;
    }

    const std::uint64_t since = now > lastAdmitted ? now - lastAdmitted : 0;
    const std::uint64_t untilSlot = (!slotOverflows && slot > now) ? slot - now : 0;
    // Example: `now` at 20 ms, slot at 33.33 ms, tolerance 1 ms gives a delay of 12.33 ms.
    const std::uint64_t delay = std::max(
        {half > since ? half - since : 0, untilSlot > tolerance ? untilSlot - tolerance : 0, oneMillisecond});
    std::uint64_t earliest = 0;
    // The schedule is kept only when both sums fit; the delay is reported either way.
    if (!__builtin_add_overflow(now, delay, &earliest) && !slotOverflows) {
        deferredSchedule = DeferredSchedule{slot, earliest, interval};
    }
    deferredFrameDelayNanoseconds = delay;
    return false;
}

void AdaptiveVideoFrameRateController::commitDeferredAdmission(std::uint64_t now) {
    if (deferredSchedule) {
        // The admission is recorded no earlier than the earliest time that had been allowed.
        lastAdmittedTimestamp = std::max(now, deferredSchedule->earliestAdmission);
        lastScheduledTimestamp = deferredSchedule->scheduledTimestamp;
        lastFrameInterval = deferredSchedule->frameInterval;
    } else {
        lastAdmittedTimestamp = now;
        lastScheduledTimestamp = now;
        lastFrameInterval.reset();
    }
    deferredSchedule.reset();
    deferredFrameDelayNanoseconds.reset();
}

}  // namespace feradin
