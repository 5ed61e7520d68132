/*
 * Builds an NV12 frame that owns its planes. The even-rounded width serves as both strides, the
 * chroma plane gets half the rows rounded up, and the planes start at video-range black. The
 * optional fill writes them once, and the frame's storage keeps them alive behind its pointers.
 */
#include "platform/encoder/VideoFrame.hpp"

#include <vector>

namespace platform {

VideoFramePtr makeOwnedVideoFrame(int width, int height, const VideoFrameFill& fill) {
    struct Planes {
        std::vector<std::uint8_t> luma;
        std::vector<std::uint8_t> chroma;
    };
    // A 1279×721 frame, for example, gets strides of 1280 and 361 chroma rows, which hold 640
    // interleaved CbCr pairs each.
    const int evenWidth = (width + 1) & ~1;
    const int chromaRows = (height + 1) / 2;
    auto planes = std::make_shared<Planes>();
    planes->luma.assign(static_cast<std::size_t>(evenWidth) * static_cast<std::size_t>(height), 16);
    planes->chroma.assign(static_cast<std::size_t>(evenWidth) * static_cast<std::size_t>(chromaRows), 128);
    if (fill) {
        fill(planes->luma.data(), evenWidth, planes->chroma.data(), evenWidth);
    }
    auto frame = std::make_shared<VideoFrame>();
    frame->width = width;
    frame->height = height;
    frame->luma = planes->luma.data();
    frame->lumaStride = evenWidth;
    frame->chroma = planes->chroma.data();
    frame->chromaStride = evenWidth;
    // The vectors are never resized after `data()` is taken, so the raw plane pointers stay valid
    // for as long as `storage` holds the planes.
    frame->storage = planes;
    return frame;
}

}  // namespace platform
