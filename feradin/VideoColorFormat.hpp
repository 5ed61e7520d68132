#pragma once

#include <string>

#include "olvista/messages/StreamConfiguration.hpp"
#include "platform/encoder/EncoderSession.hpp"

namespace feradin {

// The colour description the encoder tags its session and every frame with.
struct VideoColorFormat {
    using ColorMetadata = olvista::control_message::ColorMetadata;

    std::string colorSpaceName;
    ColorMetadata::Primaries primaries = ColorMetadata::Primaries::p3D65;
    ColorMetadata::TransferFunction transferFunction = ColorMetadata::TransferFunction::sRGB;
    ColorMetadata::YCbCrMatrix yCbCrMatrix = ColorMetadata::YCbCrMatrix::ituR709_2;

    // Display P3 primaries, the sRGB transfer function and the BT.709 matrix.
    static const VideoColorFormat& standard();

    platform::EncoderColorPrimaries encoderPrimaries() const;
    platform::EncoderTransferFunction encoderTransferFunction() const;
    platform::EncoderYCbCrMatrix encoderYCbCrMatrix() const;

    bool operator==(const VideoColorFormat&) const = default;
};

}  // namespace feradin
