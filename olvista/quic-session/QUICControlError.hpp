#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "olvista/core/Error.hpp"

namespace olvista {

// The error of the control stream and of every record carried in a control-stream body. Two
// cases carry a payload: `payloadTooLarge` the message length (`actual`), `unsupportedControl`
// the control message kind's raw value and `featureNotNegotiated` the feature identifier (both in
// `detail`). Equal when the case and its payload are equal.
struct QUICControlError : Error {
    enum class Code {
        payloadTooLarge,
        unsupportedControl,
        featureNotNegotiated,
        invalidMessage,
        invalidDirection,
        invalidConfigurationEpoch,
        invalidFrameSequenceNumber,
        selectedCodecMismatch,
        invalidCompactPayload,
        transferFeatureNotNegotiated,
        audioNotNegotiated,
        invalidAudioConfiguration,
    };

    // For the cases without a payload.
    explicit QUICControlError(Code code);

    static QUICControlError payloadTooLarge(std::int64_t actual);
    static QUICControlError unsupportedControl(std::string_view kindRawValue);
    static QUICControlError featureNotNegotiated(std::string_view feature);

    static const char* name(Code code) noexcept;

    friend bool operator==(const QUICControlError& left, const QUICControlError& right) noexcept {
        return left.code == right.code && left.actual == right.actual && left.detail == right.detail;
    }

    Code code;
    std::int64_t actual = 0;
    std::string detail;

private:
    QUICControlError(Code code, std::int64_t actual, std::string detail);
};

}  // namespace olvista
