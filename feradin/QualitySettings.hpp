#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/encoder/EncoderSession.hpp"
#include "shared/StreamingPresets.hpp"

namespace feradin {

// The numbers the encoder runs with, derived from the request's presets.
struct QualitySettings {
    std::int64_t bitrate = 0;
    std::int64_t framesPerSecond = 0;
    platform::EncoderProfile h264Profile = platform::EncoderProfile::h264High;
    platform::EncoderProfile hevcProfile = platform::EncoderProfile::hevcMain;
    bool allowFrameReordering = false;

    static const QualitySettings& standard();
    static const QualitySettings& highEnd();
    static const QualitySettings& maximum();

    // `pixelCount` is the display's width × height in points. `isHighEnd` answers for automatic
    // quality; it is asked at every derivation.
    static QualitySettings derive(
        kestrand::QualityPreset qualityPreset, kestrand::BitratePreset bitratePreset, std::int64_t pixelCount,
        const std::function<bool()>& isHighEnd = [] { return false; });

    bool operator==(const QualitySettings&) const = default;
};

// How fast to encode and capture, and whether pacing adapts to the screen.
struct FrameRatePlan {
    std::int64_t encodeFramesPerSecond = 0;
    std::int64_t captureFramesPerSecond = 0;  // 0 when capture is unbounded
    bool capturesUnbounded = false;
    bool usesAdaptiveFrameRate = false;

    bool operator==(const FrameRatePlan&) const = default;
};

FrameRatePlan frameRatePlan(kestrand::FrameRatePreset preset, std::int64_t qualityFramesPerSecond,
                            std::optional<double> refreshRate);

}  // namespace feradin
