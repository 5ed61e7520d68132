#pragma once

#include <cstdint>

struct SwsContext;

namespace platform {

// Converts 32-bit BGRX pixels (the X server's ZPixmap at depth 24) to NV12 with the BT.709 matrix,
// full-range input to video-range output.
//
// A target of the source's size, or of the source's size rounded up to even (4:2:0 encoders want
// even sizes), takes the direct path: each chroma sample averages its 2x2 block, and a missing last
// column or row repeats the edge pixels. Any other target size is scaled by libswscale.
//
// The X server's pixels are sRGB, while the stream is tagged with Display P3 primaries (the stream
// configuration has no BT.709 primaries to offer). The values are passed on unconverted: both
// spaces share the D65 white point and the sRGB transfer curve, so black, white and every grey
// come out exactly, and only saturated colours look somewhat more saturated on a wide-gamut
// client. An exact conversion needs a linearise, 3×3 matrix and re-encode step per pixel, which
// would cost about as much again as the whole conversion here; a login window is mostly neutral.
class BgrxToNv12Converter {
public:
    enum class Implementation {
        fastest,     // the direct path where the sizes allow it
        libswscale,  // always libswscale (the reference the direct path is checked against)
    };

    BgrxToNv12Converter(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight,
                        Implementation implementation = Implementation::fastest);
    ~BgrxToNv12Converter();
    BgrxToNv12Converter(const BgrxToNv12Converter&) = delete;
    BgrxToNv12Converter& operator=(const BgrxToNv12Converter&) = delete;

    bool isValid() const { return direct_ || context_ != nullptr; }
    void convert(const std::uint8_t* bgrx, int bgrxStride, std::uint8_t* luma, int lumaStride,
                 std::uint8_t* chroma, int chromaStride);

private:
    SwsContext* context_ = nullptr;
    bool direct_ = false;
    int sourceWidth_;
    int sourceHeight_;
    int targetWidth_;
    int targetHeight_;
};

}  // namespace platform
