/*
 * Checks BgrxToNv12Converter, which turns four-byte blue-green-red-x pixels into NV12: a full-size
 * luma plane and a half-size plane of interleaved Cb/Cr pairs. Bgrx builds a packed source
 * picture. Nv12 owns output planes whose rows are 16 bytes wider than the picture and prefilled
 * with 0xEE, so bytes the converter never wrote stay recognisable. convert runs one converter
 * between the two. The tests check exact BT.709 video-range values for flat colours, the fastest
 * path against libswscale, edge padding for odd sizes, and scaling.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/capture/BgrxToNv12Converter.hpp"

namespace platform {
namespace {

using Implementation = BgrxToNv12Converter::Implementation;

struct Bgrx {
    int width;
    int height;
    std::vector<std::uint8_t> pixels;

    Bgrx(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 4, 0) {}
    void set(int x, int y, std::uint32_t rgb) {
        // Rows are packed with no padding, so row y starts at y*width*4; bytes go blue, green,
        // red, then zero, so 0xFF0000 is stored as 0,0,255,0.
        auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
        p[0] = rgb & 0xFF;
        p[1] = (rgb >> 8) & 0xFF;
        p[2] = (rgb >> 16) & 0xFF;
        p[3] = 0;
    }
};

struct Nv12 {
    int width;
    int height;
    int stride;
    std::vector<std::uint8_t> luma;
    std::vector<std::uint8_t> chroma;

    // The 16 extra bytes per row let a test detect writes past the picture width; the chroma plane
    // has (h+1)/2 rows, so 2 rows for h=3.
    Nv12(int w, int h)
        : width(w),
          height(h),
          stride(w + 16),
          luma(static_cast<std::size_t>(stride) * h, 0xEE),
          chroma(static_cast<std::size_t>(stride) * ((h + 1) / 2), 0xEE) {}
    int y(int x, int row) const { return luma[static_cast<std::size_t>(row) * stride + x]; }
    // Cb and Cr alternate along a chroma row, so sample cx has Cb at byte 2*cx and Cr at 2*cx+1;
    // each sample covers a 2x2 block of pixels.
    int cb(int cx, int cy) const { return chroma[static_cast<std::size_t>(cy) * stride + 2 * cx]; }
    int cr(int cx, int cy) const { return chroma[static_cast<std::size_t>(cy) * stride + 2 * cx + 1]; }
};

Nv12 convert(const Bgrx& source, int width, int height, Implementation implementation) {
    BgrxToNv12Converter converter(source.width, source.height, width, height, implementation);
    EXPECT_TRUE(converter.isValid());
    Nv12 out(width, height);
    // The source stride is the packed width*4, while both output planes use the wider Nv12 stride.
    converter.convert(source.pixels.data(), source.width * 4, out.luma.data(), out.stride, out.chroma.data(),
                      out.stride);
    return out;
}

TEST(BgrxToNv12ConverterTest, KnownColoursGiveBt709VideoRangeValues) {
    struct Case {
        std::uint32_t rgb;
        int y, cb, cr;
    };
    // BT.709 limited range, rounded: Y = 16 + 219 Y', Cb/Cr = 128 + 224 (B'-Y')/1.8556, (R'-Y')/1.5748.
    const Case cases[] = {
        {0x000000, 16, 128, 128}, {0xFFFFFF, 235, 128, 128}, {0x808080, 126, 128, 128},
        {0xFF0000, 63, 102, 240}, {0x00FF00, 173, 42, 26},   {0x0000FF, 32, 240, 118},
    };
    for (const auto& c : cases) {
        Bgrx source(4, 2);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x)
                source.set(x, y, c.rgb);
        // Both implementations must meet the table: luma from the fastest path must match exactly
        // while libswscale may be off by one, and chroma allows one either way.
        for (auto implementation : {Implementation::fastest, Implementation::libswscale}) {
            const auto out = convert(source, 4, 2, implementation);
            SCOPED_TRACE(testing::Message()
                         << std::hex << c.rgb << " implementation " << static_cast<int>(implementation));
            // (3,1) is the last pixel of this 4x2 picture and chroma sample (1,0) covers its last
            // 2x2 block.
            EXPECT_NEAR(out.y(3, 1), c.y, implementation == Implementation::fastest ? 0 : 1);
            EXPECT_NEAR(out.cb(1, 0), c.cb, 1);
            EXPECT_NEAR(out.cr(1, 0), c.cr, 1);
        }
    }
}

// The direct path against libswscale on a screen-like picture: flat areas, gradients, hard edges
// on the 2x2 grid, and noise. libswscale takes each chroma sample from the lower row of its pair
// only, where the direct path averages both rows (no aliasing of one-pixel lines); the picture's
// rows therefore come in equal pairs, so that both samplings see the same colours.
TEST(BgrxToNv12ConverterTest, AgreesWithLibswscaleWithinOneCodeValue) {
    const int width = 262;
    const int height = 98;
    Bgrx source(width, height);
    // A fixed seed keeps the noise identical from run to run.
    std::minstd_rand random(26);
    std::vector<std::uint32_t> noise(static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y) {
        // Fresh noise is drawn only on even rows, so each odd row repeats the row above it, as the
        // comment above requires.
        if (y % 2 == 0)
            for (auto& value : noise)
                value = random() & 0xFFFFFF;
        for (int x = 0; x < width; ++x) {
            std::uint32_t rgb;
            // Rows 0-31 hold a grey ramp along x with red bits flipped by y/2, so rows pair up.
            // Rows 32-63 hold a checker of 6-by-4 blocks whose edges fall on even coordinates. The
            // rest is noise.
            if (y < 32)
                rgb = static_cast<std::uint32_t>(x & 0xFF) * 0x010101u ^
                      static_cast<std::uint32_t>(y / 2 * 16) << 16;
            else if (y < 64)
                rgb = ((x / 6 + y / 4) % 2) ? 0x3070D0 : 0xF0E0C0;
            else
                rgb = noise[static_cast<std::size_t>(x)];
            source.set(x, y, rgb);
        }
    }
    const auto fast = convert(source, width, height, Implementation::fastest);
    const auto reference = convert(source, width, height, Implementation::libswscale);
    int worstLuma = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            worstLuma = std::max(worstLuma, std::abs(fast.y(x, y) - reference.y(x, y)));
    EXPECT_LE(worstLuma, 1);
    int worstChroma = 0;
    // Every chroma sample is compared; halving is exact because both sizes are even.
    for (int cy = 0; cy < height / 2; ++cy) {
        for (int cx = 0; cx < width / 2; ++cx) {
            worstChroma = std::max({worstChroma, std::abs(fast.cb(cx, cy) - reference.cb(cx, cy)),
                                    std::abs(fast.cr(cx, cy) - reference.cr(cx, cy))});
        }
    }
    EXPECT_LE(worstChroma, 1);
}

// An odd-sized screen becomes an even-sized picture whose extra column and row repeat the edge.
TEST(BgrxToNv12ConverterTest, OddSizesArePaddedWithTheEdgePixels) {
    struct Case {
        int width, height;
    };
    for (const auto size : {Case{5, 3}, Case{5, 4}, Case{6, 3}, Case{33, 17}}) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        Bgrx source(size.width, size.height);
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x)
                source.set(x, y,
                           static_cast<std::uint32_t>(x * 40 + 10) | static_cast<std::uint32_t>(y * 60) << 8);
        // Rounds an odd size up to the next even one, so 5 becomes 6 and 3 becomes 4, while even
        // sizes stay.
        const int width = size.width + (size.width & 1);
        const int height = size.height + (size.height & 1);
        const auto padded = convert(source, width, height, Implementation::fastest);
        // The same source converted at its own odd size is the reference for the padded result.
        const auto exact = convert(source, size.width, size.height, Implementation::fastest);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // A pixel in the added column or row must equal the nearest edge pixel of the
                // exact picture, so x=5 at width 5 compares with x=4.
                EXPECT_EQ(padded.y(x, y), exact.y(std::min(x, size.width - 1), std::min(y, size.height - 1)))
                    << x << "," << y;
            }
        }
        for (int cy = 0; cy < height / 2; ++cy) {
            for (int cx = 0; cx < width / 2; ++cx) {
                // The exact conversion also fills the chroma samples that cover its last odd
                // column or row, and they must equal the padded ones.
                EXPECT_EQ(padded.cb(cx, cy), exact.cb(cx, cy));
                EXPECT_EQ(padded.cr(cx, cy), exact.cr(cx, cy));
            }
        }
        // Nothing is written past the picture.
        EXPECT_EQ(padded.luma[static_cast<std::size_t>(width)], 0xEE);
    }
}

TEST(BgrxToNv12ConverterTest, OtherSizesAreScaled) {
    Bgrx source(64, 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x)
            source.set(x, y, 0xFFFFFF);
    // Halving 64x32 to 32x16 keeps white at luma 235 and neutral chroma 128, checked at the last
    // pixel and the last sample.
    const auto out = convert(source, 32, 16, Implementation::fastest);
    EXPECT_EQ(out.y(31, 15), 235);
    EXPECT_EQ(out.cb(15, 7), 128);
    // A zero source width gives an invalid converter; this uses the constructor without an
    // implementation argument.
    EXPECT_FALSE(BgrxToNv12Converter(0, 32, 32, 16).isValid());
}

}  // namespace
}  // namespace platform
