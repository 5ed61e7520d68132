#include <gtest/gtest.h>

#include <vector>

#include "platform/capture/CursorBlend.hpp"

namespace platform {
namespace {

TEST(CursorBlendTest, BlendsPremultipliedPixelsAndClips) {
    constexpr int width = 4;
    constexpr int height = 3;
    std::vector<std::uint8_t> picture(width * height * 4, 100);
    // 2×2 cursor: opaque red, transparent, half-transparent white (premultiplied), opaque blue.
    const std::vector<std::uint32_t> cursor{0xFFFF0000, 0x00000000, 0x80808080, 0xFF0000FF};
    blendCursor(picture.data(), width * 4, width, height, cursor, 2, 2, 3, 1);
    const auto pixel = [&](int x, int y) { return &picture[static_cast<std::size_t>((y * width + x) * 4)]; };
    EXPECT_EQ(pixel(3, 1)[2], 255);  // red channel
    EXPECT_EQ(pixel(3, 1)[0], 0);
    EXPECT_EQ(pixel(3, 2)[0], 128 + (100 * 127 + 127) / 255);  // 50 % white over grey
    // The right column of the cursor fell outside the picture; nothing else changed.
    EXPECT_EQ(pixel(2, 1)[0], 100);
    EXPECT_EQ(pixel(0, 0)[1], 100);
    // A cursor wholly outside, or with too few pixels, changes nothing.
    const auto before = picture;
    blendCursor(picture.data(), width * 4, width, height, cursor, 2, 2, -5, -5);
    blendCursor(picture.data(), width * 4, width, height, cursor, 3, 3, 0, 0);
    EXPECT_EQ(picture, before);
}

}  // namespace
}  // namespace platform
