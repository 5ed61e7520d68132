/*
 * Summarises a frame's dirty rectangles as fractions of the captured area. Each nonempty rectangle
 * becomes a normalized region, and their summed area becomes a ratio clamped to 0–1. The center of
 * the largest rectangle becomes the change center. A missing list, non-finite rectangles or no
 * usable area give the unmeasured result.
 */
#include "feradin/ScreenFrameActivity.hpp"

#include <algorithm>
#include <cmath>

namespace feradin {

namespace {

// Flips a negative extent onto its positive side: x 10 with width −4 becomes x 6 with width 4.
ScreenRect standardized(ScreenRect rect) {
    if (rect.width < 0) {
        rect.x += rect.width;
        rect.width = -rect.width;
    }
    if (rect.height < 0) {
        rect.y += rect.height;
        rect.height = -rect.height;
    }
    return rect;
}

bool isFinite(const ScreenRect& rect) {
    return std::isfinite(rect.x) && std::isfinite(rect.y) && std::isfinite(rect.width) &&
           std::isfinite(rect.height);
}

}  // namespace

ScreenFrameActivity frameActivity(const std::optional<std::vector<ScreenRect>>& dirtyRects,
                                  const std::optional<ScreenRect>& contentRect, std::optional<int> imageWidth,
                                  std::optional<int> imageHeight) {
    if (!dirtyRects) {
        return ScreenFrameActivity::unmeasured();
    }
    // A single non-finite rectangle makes the whole frame unmeasured.
    for (const auto& rect : *dirtyRects) {
        if (!isFinite(rect)) {
            return ScreenFrameActivity::unmeasured();
        }
    }

    double originX = 0;
    double originY = 0;
    double width = 0;
    double height = 0;
    const auto content = contentRect ? std::optional(standardized(*contentRect)) : std::nullopt;
    // The content rectangle is used only when finite and positive; otherwise the image size is
    // used with origin 0.
    if (content && isFinite(*content) && content->width > 0 && content->height > 0) {
        originX = content->x;
        originY = content->y;
        width = content->width;
        height = content->height;
    } else {
        if (!imageWidth || !imageHeight) {
            return ScreenFrameActivity::unmeasured();
        }
        width = *imageWidth;
        height = *imageHeight;
    }
    if (!(width * height > 0)) {
        return ScreenFrameActivity::unmeasured();
    }

    ScreenFrameActivity activity;
    double total = 0;
    double largestArea = 0;
    std::optional<ScreenRect> largest;
    for (const auto& dirty : *dirtyRects) {
        const ScreenRect rect = standardized(dirty);
        // Zero-area rectangles are skipped and neither count nor can become the largest.
        if (rect.width == 0 || rect.height == 0) {
            continue;
        }
        // With content 0,0,1000×500, a dirty rect 100,50,200×100 maps to 0.1, 0.1, 0.2, 0.2 and
        // adds area 20,000, giving ratio 0.04 and center 0.2, 0.2.
        activity.changedRegions.push_back({(rect.x - originX) / width, (rect.y - originY) / height,
                                           rect.width / width, rect.height / height});
        const double area = rect.width * rect.height;
        total += area;
        // The strict comparison keeps the first of equally large rectangles.
        if (area > largestArea) {
            largestArea = area;
            largest = rect;
        }
    }
    // Only empty rectangles means no change: ratio 0 and no center, unlike the unmeasured result.
    if (activity.changedRegions.empty()) {
        return {0.0, std::nullopt, std::nullopt, {}};
    }
    // Overlapping rectangles are summed twice, so the ratio is clamped to at most 1.
    activity.changedAreaRatio = std::clamp(total / (width * height), 0.0, 1.0);
    activity.changedCenterX = std::clamp((largest->x + largest->width / 2 - originX) / width, 0.0, 1.0);
    activity.changedCenterY = std::clamp((largest->y + largest->height / 2 - originY) / height, 0.0, 1.0);
    return activity;
}

}  // namespace feradin
