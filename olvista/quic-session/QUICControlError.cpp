/*
 * Builds QUICControlError values whose message is "control stream error: " followed by the code
 * name. For payloadTooLarge the byte count is added in parentheses; for other codes a non-empty
 * detail is. Named factories fill either the count or the detail, and the one-argument constructor
 * fills neither.
 */
#include "olvista/quic-session/QUICControlError.hpp"

#include <utility>

namespace olvista {

namespace {

// Example: payloadTooLarge with 70000 gives "control stream error: payloadTooLarge (70000 bytes)".
// For that code any detail is ignored.
std::string describe(QUICControlError::Code code, std::int64_t actual, const std::string& detail) {
    std::string text = std::string("control stream error: ") + QUICControlError::name(code);
    if (code == QUICControlError::Code::payloadTooLarge) {
        text += " (" + std::to_string(actual) + " bytes)";
    } else if (!detail.empty()) {
        text += " (" + detail + ")";
    }
    return text;
}

}  // namespace

// A count of 0 and an empty detail produce a message with no parenthesised part.
QUICControlError::QUICControlError(Code code) : QUICControlError(code, 0, std::string()) {}

// The base is built from detail before the detail member is moved into, so describe still sees the
// full text.
QUICControlError::QUICControlError(Code code, std::int64_t actual, std::string detail)
    : Error(describe(code, actual, detail)), code(code), actual(actual), detail(std::move(detail)) {}

QUICControlError QUICControlError::payloadTooLarge(std::int64_t actual) {
    return QUICControlError(Code::payloadTooLarge, actual, std::string());
}

QUICControlError QUICControlError::unsupportedControl(std::string_view kindRawValue) {
    return QUICControlError(Code::unsupportedControl, 0, std::string(kindRawValue));
}

QUICControlError QUICControlError::featureNotNegotiated(std::string_view feature) {
    return QUICControlError(Code::featureNotNegotiated, 0, std::string(feature));
}

// Covers every code; "unknown" is returned only for a value outside the enumerators.
const char* QUICControlError::name(Code code) noexcept {
    switch (code) {
        case Code::payloadTooLarge:
            return "payloadTooLarge";
        case Code::unsupportedControl:
            return "unsupportedControl";
        case Code::featureNotNegotiated:
            return "featureNotNegotiated";
        case Code::invalidMessage:
            return "invalidMessage";
        case Code::invalidDirection:
            return "invalidDirection";
        case Code::invalidConfigurationEpoch:
            return "invalidConfigurationEpoch";
        case Code::invalidFrameSequenceNumber:
            return "invalidFrameSequenceNumber";
        case Code::selectedCodecMismatch:
            return "selectedCodecMismatch";
        case Code::invalidCompactPayload:
            return "invalidCompactPayload";
        case Code::transferFeatureNotNegotiated:
            return "transferFeatureNotNegotiated";
        case Code::audioNotNegotiated:
            return "audioNotNegotiated";
        case Code::invalidAudioConfiguration:
            return "invalidAudioConfiguration";
    }
    return "unknown";
}

}  // namespace olvista
