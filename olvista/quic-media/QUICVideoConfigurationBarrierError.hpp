/*
 * Carries why a video configuration barrier rejected a call as a Code, under one fixed message, so
 * callers tell failures apart by code alone.
 */
#pragma once

#include "olvista/core/Error.hpp"

namespace olvista {

struct QUICVideoConfigurationBarrierError : Error {
    enum class Code {
        invalidGeneration,
        staleGeneration,
        unexpectedMessage,
        configurationPending,
        selectedCodecMismatch,
        unexpectedEpoch,
        wrongSurface,
        surfaceRegistryRequired,
        epochExhausted,
    };
    explicit QUICVideoConfigurationBarrierError(Code code)
        : Error("video configuration barrier error"), code(code) {}
    Code code;
    // Equality compares only the code and ignores the inherited message.
    friend bool operator==(const QUICVideoConfigurationBarrierError& left,
                           const QUICVideoConfigurationBarrierError& right) noexcept {
        return left.code == right.code;
    }
};

}  // namespace olvista
