#pragma once

#include <cstdint>
#include <span>

namespace platform {

// Draws a cursor image (premultiplied ARGB, as XFIXES returns it) into a BGRX picture with its top
// left corner at (x, y); parts outside the picture are clipped.
void blendCursor(std::uint8_t* bgrx, int stride, int width, int height, std::span<const std::uint32_t> cursor,
                 int cursorWidth, int cursorHeight, int x, int y);

}  // namespace platform
