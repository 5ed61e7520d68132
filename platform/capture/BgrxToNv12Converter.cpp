#include "platform/capture/BgrxToNv12Converter.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

namespace platform {

BgrxToNv12Converter::BgrxToNv12Converter(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight)
    : sourceHeight_(sourceHeight) {
    const int flags = (sourceWidth == targetWidth && sourceHeight == targetHeight) ? SWS_POINT : SWS_BILINEAR;
    context_ = sws_getContext(sourceWidth, sourceHeight, AV_PIX_FMT_BGR0, targetWidth, targetHeight,
                              AV_PIX_FMT_NV12, flags | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    if (context_) {
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(context_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    }
}

BgrxToNv12Converter::~BgrxToNv12Converter() {
    sws_freeContext(context_);
}

void BgrxToNv12Converter::convert(const std::uint8_t* bgrx, int bgrxStride, std::uint8_t* luma,
                                  int lumaStride, std::uint8_t* chroma, int chromaStride) {
    const std::uint8_t* const source[4] = {bgrx, nullptr, nullptr, nullptr};
    const int sourceStrides[4] = {bgrxStride, 0, 0, 0};
    std::uint8_t* const target[4] = {luma, chroma, nullptr, nullptr};
    const int targetStrides[4] = {lumaStride, chromaStride, 0, 0};
    sws_scale(context_, source, sourceStrides, 0, sourceHeight_, target, targetStrides);
}

}  // namespace platform
