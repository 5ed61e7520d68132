/*
 * Builds the message text of a VideoEncoderError: the name of its code, followed by the value in
 * parentheses for the cases that carry a status or a byte count, so that `what()` identifies the
 * case without the caller formatting anything.
 */
#include "feradin/VideoEncoderError.hpp"

#include <array>
#include <string_view>

namespace feradin {

namespace {

std::string describe(VideoEncoderError::Code code, std::int64_t value) {
    // Indexed by the numeric value of Code, so the order here must match the enum's declaration
    // order.
    static constexpr std::array<std::string_view, 10> names{
        "unsupportedCodec",         "sessionCreateFailed",
        "propertyFailed",           "encodeFailed",
        "formatDescriptionFailed",  "formatDescriptionTooLarge",
        "missingFormatDescription", "missingAlphaChannel",
        "missingEncodedData",       "invalidPresentationTimestamp"};
    std::string text(names[static_cast<std::size_t>(code)]);
    // Example: encodeFailed with value 7 reads "encodeFailed(7)"; the other codes are the name
    // alone.
    switch (code) {
        case VideoEncoderError::Code::sessionCreateFailed:
        case VideoEncoderError::Code::propertyFailed:
        case VideoEncoderError::Code::encodeFailed:
        case VideoEncoderError::Code::formatDescriptionFailed:
        case VideoEncoderError::Code::formatDescriptionTooLarge:
            // Appended piece by piece: GCC 12 at -O3 reports a false overlap (-Wrestrict) inside
            // the temporary strings of "(" + ... + ")".
            text += '(';
            text += std::to_string(value);
            text += ')';
            break;
        default:
            break;
    }
    return text;
}

}  // namespace

VideoEncoderError::VideoEncoderError(Code code, std::int64_t value,
                                     olvista::control_message::VideoCodec codec)
    : Error(describe(code, value)), code(code), value(value), codec(codec) {}

}  // namespace feradin
