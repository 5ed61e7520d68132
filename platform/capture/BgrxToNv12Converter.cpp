/*
 * Converts frames of four-byte pixels (blue, green, red, unused) into NV12: a full-size luma plane
 * and a half-size plane of interleaved Cb and Cr. The constructor chooses one of two paths. The
 * hand-written direct path is used when the fastest implementation is asked for and each target
 * size equals the source size or the source size rounded up to even. Otherwise a libswscale
 * context is set up for BT.709. `convert` either passes the planes to sws_scale or walks the
 * target two rows at a time, writing two luma rows and one chroma row per step. Non-positive sizes
 * return from the constructor before either path is set up.
 */
#include "platform/capture/BgrxToNv12Converter.hpp"

#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

namespace platform {

namespace {

// BT.709, full-range RGB in, video-range YCbCr out, in 1/2^14 steps:
// Y = 16 + 219/255 (0.2126 R + 0.7152 G + 0.0722 B), Cb and Cr scaled by 224/255. Rounded so
// that each row sums exactly (white gives 235, every grey gives Cb = Cr = 128).
constexpr int shift = 14;
constexpr int yR = 2991;   // 0.2126 * 219/255 * 2^14
constexpr int yG = 10064;  // 0.7152 * 219/255 * 2^14
constexpr int yB = 1016;   // 0.0722 * 219/255 * 2^14
constexpr int uR = -1649;  // -0.2126 / 1.8556 * 224/255 * 2^14
constexpr int uG = -5547;  // -0.7152 / 1.8556 * 224/255 * 2^14
constexpr int uB = 7196;   // 0.5 * 224/255 * 2^14
constexpr int vR = 7196;
constexpr int vG = -6536;  // -0.7152 / 1.5748 * 224/255 * 2^14
constexpr int vB = -660;   // -0.0722 / 1.5748 * 224/255 * 2^14
constexpr int yOffset = (16 << shift) + (1 << (shift - 1));
// Chroma sums four pixels, so two more bits go in the shift.
constexpr int chromaShift = shift + 2;
constexpr int chromaOffset = (128 << chromaShift) + (1 << (chromaShift - 1));

// memcpy lets rows sit at any alignment. The masks below take the low byte as blue, then green and
// red, which is how the bytes land on a little-endian host.
inline std::uint32_t pixelAt(const std::uint8_t* row, int x) {
    std::uint32_t pixel;
    std::memcpy(&pixel, row + static_cast<std::ptrdiff_t>(x) * 4, sizeof pixel);
    return pixel;
}

// The two row loops are written for the vectoriser: one pixel per step, no branches, and an
// AVX2 build chosen at load time where the processor has it.
[[gnu::target_clones("avx2", "default")]] void lumaRow(const std::uint8_t* __restrict source,
                                                       std::uint8_t* __restrict luma, int width) {
    for (int x = 0; x < width; ++x) {
        const std::uint32_t pixel = pixelAt(source, x);
        const int b = static_cast<int>(pixel & 0xFF);
        const int g = static_cast<int>((pixel >> 8) & 0xFF);
        const int r = static_cast<int>((pixel >> 16) & 0xFF);
        // Worked example: white gives 14071 * 255 + 270336 = 3858441, and shifting right by 14
        // gives 235. Black gives just the offset, 270336 >> 14 = 16.
        luma[x] = static_cast<std::uint8_t>((yR * r + yG * g + yB * b + yOffset) >> shift);
    }
}

// `pairs` full 2x2 blocks from two source rows into interleaved CbCr.
[[gnu::target_clones("avx2", "default")]] void chromaRow(const std::uint8_t* __restrict top,
                                                         const std::uint8_t* __restrict bottom,
                                                         std::uint8_t* __restrict chroma, int pairs) {
    for (int i = 0; i < pairs; ++i) {
        const std::uint32_t p0 = pixelAt(top, 2 * i);
        const std::uint32_t p1 = pixelAt(top, 2 * i + 1);
        const std::uint32_t p2 = pixelAt(bottom, 2 * i);
        const std::uint32_t p3 = pixelAt(bottom, 2 * i + 1);
        // Blue and red summed side by side in 16-bit halves (four bytes never carry over), green
        // likewise beside the unused fourth byte.
        const std::uint32_t blueRed =
            (p0 & 0x00FF00FF) + (p1 & 0x00FF00FF) + (p2 & 0x00FF00FF) + (p3 & 0x00FF00FF);
        // Shifting by 8 moves green into the low half and the unused byte into the high half. Four
        // sums of at most 255 stay at or below 1020, so nothing carries into the other half.
        const std::uint32_t green = ((p0 >> 8) & 0x00FF00FF) + ((p1 >> 8) & 0x00FF00FF) +
                                    ((p2 >> 8) & 0x00FF00FF) + ((p3 >> 8) & 0x00FF00FF);
        const int b = static_cast<int>(blueRed & 0xFFFF);
        const int r = static_cast<int>(blueRed >> 16);
        const int g = static_cast<int>(green & 0xFFFF);
        // r, g and b are sums of four pixels, hence the two extra shift bits. For a grey of 100,
        // each sum is 400. The Cb coefficients add to zero, so the result is chromaOffset >> 16 =
        // 128.
        chroma[2 * i] = static_cast<std::uint8_t>((uR * r + uG * g + uB * b + chromaOffset) >> chromaShift);
        chroma[2 * i + 1] =
            static_cast<std::uint8_t>((vR * r + vG * g + vB * b + chromaOffset) >> chromaShift);
    }
}

// The last chroma sample of an odd-width row: its block's missing column repeats the edge.
void chromaEdge(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* chroma, int x) {
    const std::uint32_t p0 = pixelAt(top, x);
    const std::uint32_t p2 = pixelAt(bottom, x);
    // Doubling the two samples in the one column stands in for the four a full block would sum, so
    // chromaShift still applies.
    const int b = 2 * static_cast<int>((p0 & 0xFF) + (p2 & 0xFF));
    const int g = 2 * static_cast<int>(((p0 >> 8) & 0xFF) + ((p2 >> 8) & 0xFF));
    const int r = 2 * static_cast<int>(((p0 >> 16) & 0xFF) + ((p2 >> 16) & 0xFF));
    chroma[0] = static_cast<std::uint8_t>((uR * r + uG * g + uB * b + chromaOffset) >> chromaShift);
    chroma[1] = static_cast<std::uint8_t>((vR * r + vG * g + vB * b + chromaOffset) >> chromaShift);
}

}  // namespace

BgrxToNv12Converter::BgrxToNv12Converter(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight,
                                         Implementation implementation)
    : sourceWidth_(sourceWidth),
      sourceHeight_(sourceHeight),
      targetWidth_(targetWidth),
      targetHeight_(targetHeight) {
    if (sourceWidth <= 0 || sourceHeight <= 0 || targetWidth <= 0 || targetHeight <= 0) {
        return;
    }
    const auto fits = [](int source, int target) {
        // For example, a source width of 1279 fits a target of 1279 or 1280. A source of 1280 fits
        // only 1280, because it is already even.
        return target == source || target == source + (source & 1);
    };
    if (implementation == Implementation::fastest && fits(sourceWidth, targetWidth) &&
        fits(sourceHeight, targetHeight)) {
        direct_ = true;
        return;
    }
    // Point sampling is enough when nothing is resized; any resize uses bilinear filtering.
    const int flags = (sourceWidth == targetWidth && sourceHeight == targetHeight) ? SWS_POINT : SWS_BILINEAR;
    context_ = sws_getContext(sourceWidth, sourceHeight, AV_PIX_FMT_BGR0, targetWidth, targetHeight,
                              AV_PIX_FMT_NV12, flags | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    if (context_) {
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        // The arguments mark the input as full range (1) and the output as video range (0).
        // Brightness is 0, and contrast and saturation are 1 << 16, which is unity in 16.16 fixed
        // point.
        sws_setColorspaceDetails(context_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    }
}

BgrxToNv12Converter::~BgrxToNv12Converter() {
    sws_freeContext(context_);
}

void BgrxToNv12Converter::convert(const std::uint8_t* bgrx, int bgrxStride, std::uint8_t* luma,
                                  int lumaStride, std::uint8_t* chroma, int chromaStride) {
    if (!direct_) {
        const std::uint8_t* const source[4] = {bgrx, nullptr, nullptr, nullptr};
        const int sourceStrides[4] = {bgrxStride, 0, 0, 0};
        std::uint8_t* const target[4] = {luma, chroma, nullptr, nullptr};
        const int targetStrides[4] = {lumaStride, chromaStride, 0, 0};
        sws_scale(context_, source, sourceStrides, 0, sourceHeight_, target, targetStrides);
        return;
    }
    // This is true only when an odd source width was rounded up; the extra luma column repeats the
    // last one.
    const bool padColumn = targetWidth_ > sourceWidth_;
    const int pairs = sourceWidth_ / 2;
    for (int y = 0; y < targetHeight_; y += 2) {
        // A missing last row repeats the one above it.
        const int topRow = y < sourceHeight_ ? y : sourceHeight_ - 1;
        // For example, with a source height of 3 and a target of 4, y = 2 gives a top row and a
        // bottom row that are both 2.
        const int bottomRow = y + 1 < sourceHeight_ ? y + 1 : sourceHeight_ - 1;
        const std::uint8_t* top = bgrx + static_cast<std::ptrdiff_t>(topRow) * bgrxStride;
        const std::uint8_t* bottom = bgrx + static_cast<std::ptrdiff_t>(bottomRow) * bgrxStride;
        std::uint8_t* lumaTop = luma + static_cast<std::ptrdiff_t>(y) * lumaStride;
        lumaRow(top, lumaTop, sourceWidth_);
        if (padColumn) {
            lumaTop[sourceWidth_] = lumaTop[sourceWidth_ - 1];
        }
        // When the target height is odd, so equal to the source height, the last step has no
        // second luma row. Its chroma still uses the clamped bottom row.
        if (y + 1 < targetHeight_) {
            std::uint8_t* lumaBottom = lumaTop + lumaStride;
            if (bottomRow == topRow) {
                // A repeated source row gives an identical luma row, so it is copied at full
                // target width, padded column included, instead of being computed again.
                std::memcpy(lumaBottom, lumaTop, static_cast<std::size_t>(targetWidth_));
            } else {
                lumaRow(bottom, lumaBottom, sourceWidth_);
                if (padColumn) {
                    lumaBottom[sourceWidth_] = lumaBottom[sourceWidth_ - 1];
                }
            }
        }
        std::uint8_t* chromaRowStart = chroma + static_cast<std::ptrdiff_t>(y / 2) * chromaStride;
        chromaRow(top, bottom, chromaRowStart, pairs);
        // With an odd width, the pairs cover all columns but the last. Its sample goes at offset 2
        // * pairs.
        if (sourceWidth_ & 1) {
            chromaEdge(top, bottom, chromaRowStart + 2 * pairs, sourceWidth_ - 1);
        }
    }
}

}  // namespace platform
