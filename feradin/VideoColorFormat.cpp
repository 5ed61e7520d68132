/*
 * Supplies the default colour format and translates its three colour fields into the encoder
 * platform's enums. Values without a platform case of their own fall back to the P3, sRGB and
 * BT.709 choices.
 */
#include "feradin/VideoColorFormat.hpp"

namespace feradin {

const VideoColorFormat& VideoColorFormat::standard() {
    // Function-local static: it is initialised once, thread-safely, on the first call, and every
    // caller gets the same object.
    static const VideoColorFormat format{"DisplayP3", ColorMetadata::Primaries::p3D65,
                                         ColorMetadata::TransferFunction::sRGB,
                                         ColorMetadata::YCbCrMatrix::ituR709_2};
    return format;
}

platform::EncoderColorPrimaries VideoColorFormat::encoderPrimaries() const {
    // Only BT.2020 primaries map to bt2020. Every other value is sent as P3 D65.
    return primaries == ColorMetadata::Primaries::ituR2020 ? platform::EncoderColorPrimaries::bt2020
                                                           : platform::EncoderColorPrimaries::p3D65;
}

platform::EncoderTransferFunction VideoColorFormat::encoderTransferFunction() const {
    switch (transferFunction) {
        case ColorMetadata::TransferFunction::smpteST2084PQ:
            return platform::EncoderTransferFunction::smpteST2084PQ;
        case ColorMetadata::TransferFunction::ituR2100HLG:
            return platform::EncoderTransferFunction::hlg;
        case ColorMetadata::TransferFunction::sRGB:
            break;
    }
    // sRGB, and any value outside the listed cases, ends up here.
    return platform::EncoderTransferFunction::sRGB;
}

platform::EncoderYCbCrMatrix VideoColorFormat::encoderYCbCrMatrix() const {
    // Only the BT.2020 matrix maps to bt2020. Every other value is sent as BT.709.
    return yCbCrMatrix == ColorMetadata::YCbCrMatrix::ituR2020 ? platform::EncoderYCbCrMatrix::bt2020
                                                               : platform::EncoderYCbCrMatrix::bt709;
}

}  // namespace feradin
