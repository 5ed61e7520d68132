/*
 * Derives encoder bitrate and frame rate from the request's presets, and plans encode and capture
 * rates. derive starts from one of three fixed rows chosen by the quality preset, then replaces
 * the bitrate. Explicit bitrate presets set a fixed value. The automatic preset caps the row's
 * bitrate with an estimate from pixel count and frame rate. frameRatePlan maps a frame-rate preset
 * to encode and capture rates bounded to 1–240.
 */
#include "feradin/QualitySettings.hpp"

#include <algorithm>
#include <cmath>

namespace feradin {

namespace {

constexpr std::int64_t automaticBitrateFallback = 40'000'000;
constexpr std::int64_t automaticBitrateFloor = 8'000'000;
constexpr std::int64_t automaticBitrateCeiling = 40'000'000;
constexpr std::int64_t maximumFrameRate = 240;

// The estimate is 0.12 bits per pixel per frame, kept between 8,000,000 and 40,000,000: 1920×1080
// at 60 gives 2,073,600 × 60 × 0.12 = 14,929,920, kept as is, while 800×600 at 60 gives 3,456,000,
// raised to 8,000,000.
std::int64_t automaticBitrateCandidate(std::int64_t pixelCount, std::int64_t framesPerSecond) {
    // A zero or negative size or rate cannot be estimated and yields the 40,000,000 fallback.
    if (pixelCount < 1 || framesPerSecond < 1) {
        return automaticBitrateFallback;
    }
    const double x = static_cast<double>(pixelCount) * static_cast<double>(framesPerSecond) * 0.12;
    if (!std::isfinite(x)) {
        return automaticBitrateFallback;
    }
    // Clamp in double before converting: a product beyond 64 bits must not overflow the cast.
    const double clamped = std::clamp(std::trunc(x), static_cast<double>(automaticBitrateFloor),
                                      static_cast<double>(automaticBitrateCeiling));
    return static_cast<std::int64_t>(clamped);
}

}  // namespace

const QualitySettings& QualitySettings::standard() {
    static const QualitySettings row{20'000'000, 60};
    return row;
}

const QualitySettings& QualitySettings::highEnd() {
    static const QualitySettings row{40'000'000, 60};
    return row;
}

const QualitySettings& QualitySettings::maximum() {
    static const QualitySettings row{60'000'000, 120};
    return row;
}

QualitySettings QualitySettings::derive(kestrand::QualityPreset qualityPreset,
                                        kestrand::BitratePreset bitratePreset, std::int64_t pixelCount,
                                        const std::function<bool()>& isHighEnd) {
    QualitySettings settings;
    switch (qualityPreset) {
        case kestrand::QualityPreset::maximum:
            settings = maximum();
            break;
        case kestrand::QualityPreset::optimized:
            settings = standard();
            break;
        case kestrand::QualityPreset::automatic:
            // isHighEnd is called only for automatic quality, once per derivation.
            settings = isHighEnd() ? highEnd() : standard();
            break;
    }
    switch (bitratePreset) {
        case kestrand::BitratePreset::mbps10:
            settings.bitrate = 10'000'000;
            break;
        case kestrand::BitratePreset::mbps20:
            settings.bitrate = 20'000'000;
            break;
        case kestrand::BitratePreset::mbps40:
            settings.bitrate = 40'000'000;
            break;
        case kestrand::BitratePreset::mbps80:
            settings.bitrate = 80'000'000;
            break;
        case kestrand::BitratePreset::mbps150:
            settings.bitrate = 150'000'000;
            break;
        case kestrand::BitratePreset::automatic:
            // The estimate never exceeds 40,000,000, so this only lowers the row's value: standard
            // at 1920×1080 gets 14,929,920, and maximum's 60,000,000 always drops to at most
            // 40,000,000.
            settings.bitrate =
                std::min(settings.bitrate, automaticBitrateCandidate(pixelCount, settings.framesPerSecond));
            break;
    }
    return settings;
}

FrameRatePlan frameRatePlan(kestrand::FrameRatePreset preset, std::int64_t qualityFramesPerSecond,
                            std::optional<double> refreshRate) {
    // Bounds the quality rate to 1–240, e.g. 0 becomes 1 and 300 becomes 240; the fixed fps
    // presets ignore it.
    const std::int64_t b = std::clamp<std::int64_t>(qualityFramesPerSecond, 1, maximumFrameRate);
    switch (preset) {
        case kestrand::FrameRatePreset::adaptive:
            return {b, b, false, true};
        case kestrand::FrameRatePreset::qualityBased:
            return {b, b, false, false};
        case kestrand::FrameRatePreset::fps15:
            return {15, 15, false, false};
        case kestrand::FrameRatePreset::fps30:
            return {30, 30, false, false};
        case kestrand::FrameRatePreset::fps60:
            return {60, 60, false, false};
        case kestrand::FrameRatePreset::fps120:
            return {120, 120, false, false};
        // Encoding follows the display refresh rate rounded and capped, e.g. 59.94 gives 60 and
        // 360 gives 240; an absent, infinite or sub-1 rate keeps the quality rate, and capture
        // rate 0 marks capture as unbounded.
        case kestrand::FrameRatePreset::unbounded: {
            std::int64_t rate = b;
            // A NaN fails `>= 1` and so counts as below 1.
            if (refreshRate && std::isfinite(*refreshRate) && *refreshRate >= 1) {
                const double rounded =
                    std::min(std::round(*refreshRate), static_cast<double>(maximumFrameRate));
                rate = std::clamp<std::int64_t>(static_cast<std::int64_t>(rounded), 1, maximumFrameRate);
            }
            return {rate, 0, true, false};
        }
    }
    // Reached only for a preset value outside the enum, which plans like the quality-based preset.
    return {b, b, false, false};
}

}  // namespace feradin
