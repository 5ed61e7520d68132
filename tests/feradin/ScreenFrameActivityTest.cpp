/*
 * Tests frameActivity, which turns changed rectangles, an optional content rectangle and an
 * optional image size into the changed-area ratio, the centre of the largest change and each
 * change as fractions of the content area. Input it cannot measure yields unmeasured activity,
 * while an empty list yields zero change.
 */
#include <gtest/gtest.h>

#include <limits>

#include "feradin/ScreenFrameActivity.hpp"

namespace feradin {
namespace {

using Rects = std::vector<ScreenRect>;

// Any of these makes the result unmeasured: no rectangle list, a NaN in any rectangle, neither a
// content rectangle nor an image size, or a zero image width.
TEST(ScreenFrameActivityTest, MissingOrMalformedRectsAreUnmeasured) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(frameActivity(std::nullopt, std::nullopt, 100, 100), ScreenFrameActivity::unmeasured());
    EXPECT_EQ(frameActivity(Rects{{0, 0, 10, 10}, {0, 0, nan, 10}}, std::nullopt, 100, 100),
              ScreenFrameActivity::unmeasured());
    // Neither a usable content rectangle nor an image.
    EXPECT_EQ(frameActivity(Rects{{0, 0, 10, 10}}, std::nullopt, std::nullopt, std::nullopt),
              ScreenFrameActivity::unmeasured());
    EXPECT_EQ(frameActivity(Rects{{0, 0, 10, 10}}, std::nullopt, 0, 100), ScreenFrameActivity::unmeasured());
}

// Zero change is a ratio of 0 with no centre, unlike unmeasured activity. Rectangles of zero width
// or height count as no change.
TEST(ScreenFrameActivityTest, EmptyListMeansNoChange) {
    const ScreenFrameActivity still{0.0, std::nullopt, std::nullopt, {}};
    EXPECT_EQ(frameActivity(Rects{}, std::nullopt, 100, 100), still);
    // Empty rectangles are skipped.
    EXPECT_EQ(frameActivity(Rects{{5, 5, 0, 10}, {1, 1, 3, 0}}, std::nullopt, 100, 100), still);
}

// The image area is 100×200 = 20000. The second rectangle, given from its far corner, is 40,40
// 10×10, so the area is 200 + 100 = 300. The centre comes from the larger first rectangle: (20,
// 25) → (0.2, 0.125). Regions divide by width and height: 10/100 = 0.1, 20/200 = 0.1, and so on.
TEST(ScreenFrameActivityTest, RatioCentreAndRegions) {
    const auto activity = frameActivity(Rects{{10, 20, 20, 10}, {50, 50, -10, -10}}, std::nullopt, 100, 200);
    ASSERT_TRUE(activity.changedAreaRatio);
    EXPECT_DOUBLE_EQ(*activity.changedAreaRatio, 300.0 / 20000.0);
    EXPECT_DOUBLE_EQ(*activity.changedCenterX, 0.2);
    EXPECT_DOUBLE_EQ(*activity.changedCenterY, 0.125);
    ASSERT_EQ(activity.changedRegions.size(), 2u);
    EXPECT_EQ(activity.changedRegions[0], (ScreenRect{0.1, 0.1, 0.2, 0.05}));
    EXPECT_EQ(activity.changedRegions[1], (ScreenRect{0.4, 0.2, 0.1, 0.05}));
}

// Both areas are 100, and the first rectangle's centre (5, 5) is used.
TEST(ScreenFrameActivityTest, EqualLargestAreasTakeTheFirst) {
    const auto activity = frameActivity(Rects{{0, 0, 10, 10}, {90, 90, 10, 10}}, std::nullopt, 100, 100);
    EXPECT_DOUBLE_EQ(*activity.changedCenterX, 0.05);
    EXPECT_DOUBLE_EQ(*activity.changedCenterY, 0.05);
}

// Overlaps are counted twice: 2 × 10000 / 10000 = 2, clamped to 1.
TEST(ScreenFrameActivityTest, DoubleCoverageClampsToOne) {
    const auto activity = frameActivity(Rects{{0, 0, 100, 100}, {0, 0, 100, 100}}, std::nullopt, 100, 100);
    EXPECT_EQ(activity.changedAreaRatio, 1.0);
}

// Against the 100×50 content rectangle at 50,30, the rectangle at 60,40 becomes (10/100, 10/50,
// 20/100, 10/50) and its area ratio is 200/5000. A zero-width content rectangle falls back to
// 100×100, so 100/10000 = 0.01. The outside rectangle's centre (-40, -40) clamps to 0, while its
// region keeps -0.5.
TEST(ScreenFrameActivityTest, ContentRectangle) {
    // A content rectangle offset inside the image: fractions are relative to it.
    const auto inside = frameActivity(Rects{{60, 40, 20, 10}}, ScreenRect{50, 30, 100, 50}, 400, 400);
    EXPECT_EQ(inside.changedRegions[0], (ScreenRect{0.1, 0.2, 0.2, 0.2}));
    EXPECT_DOUBLE_EQ(*inside.changedAreaRatio, 200.0 / 5000.0);
    // A content rectangle given from its far corner is the same rectangle.
    EXPECT_EQ(frameActivity(Rects{{60, 40, 20, 10}}, ScreenRect{150, 80, -100, -50}, 400, 400), inside);
    // A zero-width content rectangle falls back to the image size.
    const auto fallback = frameActivity(Rects{{0, 0, 10, 10}}, ScreenRect{0, 0, 0, 50}, 100, 100);
    EXPECT_DOUBLE_EQ(*fallback.changedAreaRatio, 0.01);
    // Centres are clamped; regions are not.
    const auto outside = frameActivity(Rects{{-50, -50, 20, 20}}, std::nullopt, 100, 100);
    EXPECT_EQ(outside.changedCenterX, 0.0);
    EXPECT_EQ(outside.changedRegions[0], (ScreenRect{-0.5, -0.5, 0.2, 0.2}));
}

}  // namespace
}  // namespace feradin
