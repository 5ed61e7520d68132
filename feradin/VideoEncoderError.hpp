#pragma once

#include <cstdint>
#include <string>

#include "olvista/core/Error.hpp"
#include "olvista/messages/StreamConfiguration.hpp"

namespace feradin {

// What goes wrong in the video encoder: a plain value compared by case and payload.
class VideoEncoderError : public olvista::Error {
public:
    enum class Code {
        unsupportedCodec,
        sessionCreateFailed,
        propertyFailed,
        encodeFailed,
        formatDescriptionFailed,
        formatDescriptionTooLarge,
        missingFormatDescription,
        missingAlphaChannel,
        missingEncodedData,
        invalidPresentationTimestamp,
    };

    explicit VideoEncoderError(
        Code code, std::int64_t value = 0,
        olvista::control_message::VideoCodec codec = olvista::control_message::VideoCodec::h264);

    static VideoEncoderError unsupportedCodec(olvista::control_message::VideoCodec codec) {
        return VideoEncoderError(Code::unsupportedCodec, 0, codec);
    }
    static VideoEncoderError withStatus(Code code, std::int32_t status) {
        return VideoEncoderError(code, status);
    }

    Code code;
    // The status of the `...Failed` cases and the byte count of `formatDescriptionTooLarge`.
    std::int64_t value;
    // The codec of `unsupportedCodec`.
    olvista::control_message::VideoCodec codec;

    bool operator==(const VideoEncoderError& other) const {
        return code == other.code && value == other.value && codec == other.codec;
    }
};

}  // namespace feradin
