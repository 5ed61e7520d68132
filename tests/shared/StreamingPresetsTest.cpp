/*
 * Checks that the streaming preset enums encode to JSON as their raw value strings and decode back
 * to the same case. Decoding accepts only text that equals a raw value exactly, and an unknown
 * value makes decodeJson throw. allCases must list each enum's cases in declaration order, with
 * fixed counts.
 */
#include <gtest/gtest.h>

#include "olvista/core/DecodingError.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "shared/StreamingPresets.hpp"

namespace kestrand {
namespace {

TEST(StreamingPresetsTest, RawValuesRoundTripThroughJson) {
    EXPECT_EQ(olvista::encodeJson(BitratePreset::mbps40), "\"mbps40\"");
    EXPECT_EQ(olvista::decodeJson<BitratePreset>("\"mbps40\""), BitratePreset::mbps40);
    EXPECT_EQ(olvista::decodeJson<QualityPreset>("\"automatic\""), QualityPreset::automatic);
    // "automatic" is a raw value of both QualityPreset and BitratePreset, and each decodes to its
    // own enum's case.
    EXPECT_EQ(olvista::decodeJson<BitratePreset>("\"automatic\""), BitratePreset::automatic);
    for (const auto preset : allCases<FrameRatePreset>()) {
        EXPECT_EQ(olvista::decodeJson<FrameRatePreset>(olvista::encodeJson(preset)), preset);
    }
}

TEST(StreamingPresetsTest, RefusesTextThatIsNotExactlyARawValue) {
    // The texts differ from a real raw value by case, by a leading or trailing space, by being
    // unknown, or by being empty.
    for (const char* text : {"Mbps40", " mbps40", "mbps40 ", "fps45", ""}) {
        EXPECT_FALSE(olvista::fromRawValue<BitratePreset>(text).has_value()) << text;
        EXPECT_FALSE(olvista::fromRawValue<FrameRatePreset>(text).has_value()) << text;
    }
    // decodeJson reports an unknown raw value by throwing DecodingError with dataCorrupted, never
    // by returning some default case.
    try {
        (void)olvista::decodeJson<FrameRatePreset>("\"fps45\"");
        FAIL() << "decoded an unknown frame rate";
    } catch (const olvista::DecodingError& error) {
        EXPECT_EQ(error.code, olvista::DecodingError::Code::dataCorrupted);
    }
}

TEST(StreamingPresetsTest, ListsEveryCaseInDeclarationOrder) {
    const auto frameRates = allCases<FrameRatePreset>();
    // ASSERT rather than EXPECT, so that front() and back() are not read from a list of the wrong
    // size.
    ASSERT_EQ(frameRates.size(), 7u);
    EXPECT_EQ(frameRates.front(), FrameRatePreset::adaptive);
    EXPECT_EQ(frameRates.back(), FrameRatePreset::unbounded);
    EXPECT_EQ(allCases<QualityPreset>().size(), 3u);
    EXPECT_EQ(allCases<BitratePreset>().size(), 6u);
    EXPECT_EQ(allCases<VideoPerformancePreset>().size(), 3u);
}

}  // namespace
}  // namespace kestrand
