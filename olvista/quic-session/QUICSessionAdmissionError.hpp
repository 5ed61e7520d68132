#pragma once

#include "olvista/core/Error.hpp"

namespace olvista {

// The error of the host's session request and grant records. It never reaches the wire.
struct QUICSessionAdmissionError : Error {
    enum class Code {
        invalidRequest,
        invalidGrant,
    };

    explicit QUICSessionAdmissionError(Code code)
        : Error(code == Code::invalidRequest ? "QUIC session admission: invalidRequest"
                                             : "QUIC session admission: invalidGrant"),
          code(code) {}
    bool operator==(const QUICSessionAdmissionError& other) const noexcept { return code == other.code; }

    Code code;
};

}  // namespace olvista
