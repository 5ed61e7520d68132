/*
 * Composites a cursor image onto a BGRX picture in place. The cursor is clipped to the picture and
 * treated as premultiplied ARGB, so each colour channel becomes the source plus the destination
 * scaled by one minus alpha.
 */
#include "platform/capture/CursorBlend.hpp"

#include <algorithm>

namespace platform {

void blendCursor(std::uint8_t* bgrx, int stride, int width, int height, std::span<const std::uint32_t> cursor,
                 int cursorWidth, int cursorHeight, int x, int y) {
    // An empty cursor, or a span too short to hold width times height pixels, draws nothing.
    if (cursorWidth <= 0 || cursorHeight <= 0 ||
        cursor.size() < static_cast<std::size_t>(cursorWidth) * static_cast<std::size_t>(cursorHeight)) {
        return;
    }
    // These bounds select the visible cursor rows and columns. With y = -3, cursorHeight 24 and
    // height 800, rows 3 to 23 are drawn.
    const int firstRow = std::max(0, -y);
    const int lastRow = std::min(cursorHeight, height - y);
    const int firstColumn = std::max(0, -x);
    const int lastColumn = std::min(cursorWidth, width - x);
    for (int row = firstRow; row < lastRow; ++row) {
        std::uint8_t* line = bgrx + static_cast<std::ptrdiff_t>(y + row) * stride;
        for (int column = firstColumn; column < lastColumn; ++column) {
            const std::uint32_t argb =
                cursor[static_cast<std::size_t>(row) * static_cast<std::size_t>(cursorWidth) +
                       static_cast<std::size_t>(column)];
            const std::uint32_t alpha = argb >> 24;
            // Fully transparent pixels are skipped, which leaves the destination byte-for-byte
            // unchanged.
            if (alpha == 0) {
                continue;
            }
            std::uint8_t* pixel = line + static_cast<std::ptrdiff_t>(x + column) * 4;
            const std::uint32_t inverse = 255 - alpha;
            // Premultiplied source over destination, rounded.
            const auto over = [inverse](std::uint32_t source, std::uint8_t destination) {
                // The clamp keeps over-bright source values from wrapping. With alpha 128, source
                // 100 and destination 200: 100 + (200·127 + 127) / 255 = 200.
                return static_cast<std::uint8_t>(std::min<std::uint32_t>(
                    255, source + (static_cast<std::uint32_t>(destination) * inverse + 127) / 255));
            };
            // Bytes 0 to 2 get blue, green and red; the X byte is left as it was.
            pixel[0] = over(argb & 0xFF, pixel[0]);
            pixel[1] = over((argb >> 8) & 0xFF, pixel[1]);
            pixel[2] = over((argb >> 16) & 0xFF, pixel[2]);
        }
    }
}

}  // namespace platform
