#pragma once

#include <optional>
#include <vector>

namespace feradin {

// A rectangle in floating point, origin at the top left.
struct ScreenRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const ScreenRect&) const = default;
};

// What changed on screen in one captured frame, in fractions of the content area. All optional
// fields absent and no regions means the frame carried no usable change information.
struct ScreenFrameActivity {
    std::optional<double> changedAreaRatio;
    std::optional<double> changedCenterX;
    std::optional<double> changedCenterY;
    std::vector<ScreenRect> changedRegions;

    static ScreenFrameActivity unmeasured() { return {}; }

    bool operator==(const ScreenFrameActivity&) const = default;
};

// The activity of a frame from its dirty rectangles (absent when the source gave none or a
// malformed list), its content rectangle (absent or not positive: the image size is used, origin
// 0,0) and the image's pixel size (absent without an image).
ScreenFrameActivity frameActivity(const std::optional<std::vector<ScreenRect>>& dirtyRects,
                                  const std::optional<ScreenRect>& contentRect, std::optional<int> imageWidth,
                                  std::optional<int> imageHeight);

}  // namespace feradin
