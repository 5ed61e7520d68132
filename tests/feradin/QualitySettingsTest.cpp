/*
 * Tests the three fixed quality rows, then derive, which picks a row from the quality preset and a
 * high-end CPU check and then takes the bitrate from the bitrate preset or the pixel count. Last
 * comes frameRatePlan, which turns a frame-rate preset, the row's rate and an optional refresh
 * rate into a plan.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "feradin/QualitySettings.hpp"

namespace feradin {
namespace {

TEST(QualitySettingsTest, BaseRows) {
    EXPECT_EQ(QualitySettings::standard().bitrate, 20'000'000);
    EXPECT_EQ(QualitySettings::standard().framesPerSecond, 60);
    EXPECT_EQ(QualitySettings::highEnd().bitrate, 40'000'000);
    EXPECT_EQ(QualitySettings::highEnd().framesPerSecond, 60);
    EXPECT_EQ(QualitySettings::maximum().bitrate, 60'000'000);
    EXPECT_EQ(QualitySettings::maximum().framesPerSecond, 120);
    // All three rows share the H.264 High and HEVC Main profiles and have frame reordering turned
    // off.
    for (const auto* row :
         {&QualitySettings::standard(), &QualitySettings::highEnd(), &QualitySettings::maximum()}) {
        EXPECT_EQ(row->h264Profile, platform::EncoderProfile::h264High);
        EXPECT_EQ(row->hevcProfile, platform::EncoderProfile::hevcMain);
        EXPECT_FALSE(row->allowFrameReordering);
    }
}

struct DeriveCase {
    const char* name;
    kestrand::QualityPreset quality;
    kestrand::BitratePreset bitrate;
    std::int64_t pixelCount;
    bool highEnd;
    std::int64_t expectedBitrate;
    std::int64_t expectedFramesPerSecond;
};

TEST(QualitySettingsTest, DerivesBitrateAndRow) {
    const DeriveCase cases[] = {
        {"automatic quality on a high-end CPU", kestrand::QualityPreset::automatic,
         kestrand::BitratePreset::mbps40, 0, true, 40'000'000, 60},
        {"automatic quality elsewhere", kestrand::QualityPreset::automatic,
         kestrand::BitratePreset::automatic, 0, false, 20'000'000, 60},
        {"high-end row with automatic bitrate", kestrand::QualityPreset::automatic,
         kestrand::BitratePreset::automatic, 0, true, 40'000'000, 60},
        {"optimized ignores the CPU", kestrand::QualityPreset::optimized, kestrand::BitratePreset::automatic,
         0, true, 20'000'000, 60},
        {"1920x1080 standard", kestrand::QualityPreset::optimized, kestrand::BitratePreset::automatic,
         1920 * 1080, false, 14'929'920, 60},
        {"640x480 raised to the floor", kestrand::QualityPreset::optimized,
         kestrand::BitratePreset::automatic, 640 * 480, false, 8'000'000, 60},
        {"2560x1440 maximum capped", kestrand::QualityPreset::maximum, kestrand::BitratePreset::automatic,
         2560 * 1440, false, 40'000'000, 120},
        {"negative pixel count", kestrand::QualityPreset::maximum, kestrand::BitratePreset::automatic, -5,
         false, 40'000'000, 120},
        {"huge pixel count", kestrand::QualityPreset::maximum, kestrand::BitratePreset::automatic,
         std::numeric_limits<std::int64_t>::max(), false, 40'000'000, 120},
        {"mbps10", kestrand::QualityPreset::maximum, kestrand::BitratePreset::mbps10, 0, false, 10'000'000,
         120},
        {"mbps20", kestrand::QualityPreset::optimized, kestrand::BitratePreset::mbps20, 0, false, 20'000'000,
         60},
        {"mbps80", kestrand::QualityPreset::optimized, kestrand::BitratePreset::mbps80, 0, false, 80'000'000,
         60},
        {"mbps150 above the row", kestrand::QualityPreset::optimized, kestrand::BitratePreset::mbps150, 0,
         false, 150'000'000, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings =
            QualitySettings::derive(c.quality, c.bitrate, c.pixelCount, [&] { return c.highEnd; });
        EXPECT_EQ(settings.bitrate, c.expectedBitrate);
        EXPECT_EQ(settings.framesPerSecond, c.expectedFramesPerSecond);
    }
}

// The predicate answers true only on its second call. The first automatic derive therefore sees a
// standard CPU and equals the optimized result, and the second sees a high-end one and gets
// 40,000,000. asked ending at 2 shows that each automatic derive asks exactly once and keeps no
// earlier answer.
TEST(QualitySettingsTest, AsksTheCpuAtEveryDerivation) {
    int asked = 0;
    const auto isHighEnd = [&] { return ++asked == 2; };
    EXPECT_EQ(
        QualitySettings::derive(kestrand::QualityPreset::automatic, kestrand::BitratePreset::mbps150, 0,
                                isHighEnd),
        QualitySettings::derive(kestrand::QualityPreset::optimized, kestrand::BitratePreset::mbps150, 0));
    EXPECT_EQ(QualitySettings::derive(kestrand::QualityPreset::automatic, kestrand::BitratePreset::automatic,
                                      0, isHighEnd)
                  .bitrate,
              40'000'000);
    EXPECT_EQ(asked, 2);
}

struct PlanCase {
    const char* name;
    kestrand::FrameRatePreset preset;
    std::int64_t qualityFramesPerSecond;
    std::optional<double> refreshRate;
    FrameRatePlan expected;
};

TEST(QualitySettingsTest, FrameRatePlans) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const PlanCase cases[] = {
        {"adaptive", kestrand::FrameRatePreset::adaptive, 60, std::nullopt, {60, 60, false, true}},
        {"adaptive clamps high",
         kestrand::FrameRatePreset::adaptive,
         500,
         std::nullopt,
         {240, 240, false, true}},
        {"qualityBased clamps low",
         kestrand::FrameRatePreset::qualityBased,
         0,
         std::nullopt,
         {1, 1, false, false}},
        {"qualityBased", kestrand::FrameRatePreset::qualityBased, 120, 60.0, {120, 120, false, false}},
        {"fps15", kestrand::FrameRatePreset::fps15, 120, std::nullopt, {15, 15, false, false}},
        {"fps30", kestrand::FrameRatePreset::fps30, 60, std::nullopt, {30, 30, false, false}},
        {"fps60", kestrand::FrameRatePreset::fps60, 120, std::nullopt, {60, 60, false, false}},
        {"fps120 above the row",
         kestrand::FrameRatePreset::fps120,
         60,
         std::nullopt,
         {120, 120, false, false}},
        {"unbounded at 59.94 Hz", kestrand::FrameRatePreset::unbounded, 60, 59.94, {60, 0, true, false}},
        {"unbounded halves round away", kestrand::FrameRatePreset::unbounded, 60, 74.5, {75, 0, true, false}},
        {"unbounded without a mode",
         kestrand::FrameRatePreset::unbounded,
         120,
         std::nullopt,
         {120, 0, true, false}},
        {"unbounded below 1 Hz", kestrand::FrameRatePreset::unbounded, 60, 0.5, {60, 0, true, false}},
        {"unbounded NaN", kestrand::FrameRatePreset::unbounded, 60, nan, {60, 0, true, false}},
        {"unbounded infinite", kestrand::FrameRatePreset::unbounded, 60, infinity, {60, 0, true, false}},
        {"unbounded 360 Hz clamped", kestrand::FrameRatePreset::unbounded, 60, 360.0, {240, 0, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frameRatePlan(c.preset, c.qualityFramesPerSecond, c.refreshRate), c.expected);
    }
}

}  // namespace
}  // namespace feradin
