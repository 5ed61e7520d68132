#pragma once

#include "olvista/core/Error.hpp"

namespace olvista {

// The error of direct admission: its records and the exchanges that produce and check them.
struct QUICDirectAdmissionError : Error {
    enum class Code {
        invalidHeader,
        invalidRecord,
        unexpectedRecord,
        requestMismatch,
        hostMismatch,
        unknownClient,
        invalidProof,
        invalidSignature,
    };

    explicit QUICDirectAdmissionError(Code code);
    static const char* name(Code code) noexcept;
    bool operator==(const QUICDirectAdmissionError& other) const noexcept { return code == other.code; }

    Code code;
};

}  // namespace olvista
