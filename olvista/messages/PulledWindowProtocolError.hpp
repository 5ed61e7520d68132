#pragma once

#include "olvista/core/Error.hpp"

namespace olvista {

// A pulled-window record or the request tracker refused a rule of its own. Errors of the shared
// validators and of delegated control message checks pass through as their own types.
struct PulledWindowProtocolError : Error {
    enum class Code {
        invalidGeneration,
        staleGeneration,
        invalidWindowIdentifier,
        invalidGeometry,
        invalidInput,
        invalidState,
        collectionLimitExceeded,
        duplicateIdentifier,
        correlationMismatch,
        requestCapacity,
    };

    explicit PulledWindowProtocolError(Code code);
    Code code;

    friend bool operator==(const PulledWindowProtocolError& a, const PulledWindowProtocolError& b) {
        return a.code == b.code;
    }
};

}  // namespace olvista
