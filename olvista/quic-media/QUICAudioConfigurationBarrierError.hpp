#pragma once

#include "olvista/core/Error.hpp"

namespace olvista {

struct QUICAudioConfigurationBarrierError : Error {
    enum class Code {
        invalidGeneration,
        staleGeneration,
        unexpectedMessage,
        configurationPending,
        // Declared for symmetry with the video barrier; one audio codec means it never occurs.
        selectedCodecMismatch,
        unexpectedEpoch,
        epochExhausted,
    };
    explicit QUICAudioConfigurationBarrierError(Code code)
        : Error("audio configuration barrier error"), code(code) {}
    Code code;
    friend bool operator==(const QUICAudioConfigurationBarrierError& left,
                           const QUICAudioConfigurationBarrierError& right) noexcept {
        return left.code == right.code;
    }
};

}  // namespace olvista
