#pragma once

#include <cstdint>

struct SwsContext;

namespace platform {

// Converts 32-bit BGRX pixels (the X server's ZPixmap at depth 24) to NV12 with the BT.709 matrix,
// full-range input to video-range output, scaling when the sizes differ.
class BgrxToNv12Converter {
public:
    BgrxToNv12Converter(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight);
    ~BgrxToNv12Converter();
    BgrxToNv12Converter(const BgrxToNv12Converter&) = delete;
    BgrxToNv12Converter& operator=(const BgrxToNv12Converter&) = delete;

    bool isValid() const { return context_ != nullptr; }
    void convert(const std::uint8_t* bgrx, int bgrxStride, std::uint8_t* luma, int lumaStride,
                 std::uint8_t* chroma, int chromaStride);

private:
    SwsContext* context_ = nullptr;
    int sourceHeight_;
};

}  // namespace platform
