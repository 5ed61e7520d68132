#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "olvista/core/Error.hpp"

namespace olvista {

// The error of the control stream and of every record carried in a control-stream body.
// (Stand-in with the full case list until the control stream codec lands; same shape.)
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

    explicit QUICControlError(Code code) : Error("QUIC control error"), code(code) {}

    Code code;
    std::int64_t actual = 0;
    std::string detail;

    friend bool operator==(const QUICControlError& left, const QUICControlError& right) noexcept {
        return left.code == right.code && left.actual == right.actual && left.detail == right.detail;
    }
};

}  // namespace olvista
