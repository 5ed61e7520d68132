#pragma once

#include <cstdint>
#include <optional>

#include "feradin/ScreenFrameActivity.hpp"
#include "shared/StreamingPresets.hpp"

namespace feradin {

// Decides per offered frame whether it is encoded now or later, from how much of the screen changed,
// how the change moves and whether remote input arrived lately: full rate while the screen is busy,
// a few frames a second or one while it is still. A plain value; reads no clock (callers pass the
// time, uptime nanoseconds) and is used under its owner's lock.
struct AdaptiveVideoFrameRateController {
    struct DeferredSchedule {
        std::uint64_t scheduledTimestamp = 0;
        std::uint64_t earliestAdmission = 0;
        std::uint64_t frameInterval = 0;
        bool operator==(const DeferredSchedule&) const = default;
    };

    std::int64_t maximumFramesPerSecond = 60;
    kestrand::VideoPerformancePreset performancePreset = kestrand::VideoPerformancePreset::balanced;
    bool reducesMinorUpdates = false;
    double highMotionAreaRatio = 0.08;
    std::uint64_t inactiveGapNanoseconds = 250'000'000;
    std::uint64_t continuousChangeGapNanoseconds = 100'000'000;
    double changedCenterMotionThreshold = 0.0008;
    std::int64_t sustainedMotionFrameCount = 2;

    std::optional<std::uint64_t> lastObservedTimestamp;
    std::optional<std::uint64_t> lastAdmittedTimestamp;
    std::optional<std::uint64_t> lastScheduledTimestamp;
    std::optional<std::uint64_t> lastFrameInterval;
    std::optional<double> lastChangedCenterX;
    std::optional<double> lastChangedCenterY;
    std::int64_t consecutiveMotionFrameCount = 0;
    std::int64_t consecutiveChangedFrameCount = 0;
    std::uint64_t highRateBurstEndTimestamp = 0;
    std::optional<DeferredSchedule> deferredSchedule;
    std::optional<std::uint64_t> deferredFrameDelayNanoseconds;

    AdaptiveVideoFrameRateController() = default;
    AdaptiveVideoFrameRateController(std::int64_t maximumFramesPerSecond,
                                     kestrand::VideoPerformancePreset performancePreset,
                                     bool reducesMinorUpdates);

    static std::uint64_t highRateBurstDuration(kestrand::VideoPerformancePreset preset);
    static double changedAreaThreshold(kestrand::VideoPerformancePreset preset);

    // True: encode now. False: defer by `deferredFrameDelayNanoseconds`.
    bool shouldAdmit(std::uint64_t now, const ScreenFrameActivity& activity, bool forced, bool recentInput);
    std::int64_t targetFramesPerSecond(std::uint64_t now, std::optional<double> changedAreaRatio) const;
    // True when the centre of change has moved on enough consecutive frames.
    bool updateMotion(std::optional<double> centerX, std::optional<double> centerY);
    // Records that a frame deferred earlier was finally admitted.
    void commitDeferredAdmission(std::uint64_t now);
    void resetDynamicState();

    bool operator==(const AdaptiveVideoFrameRateController&) const = default;

private:
    void openBurst(std::uint64_t now, std::optional<double> ratio);
    void extendBurst(std::uint64_t now);
    void forgetMotion();
};

}  // namespace feradin
