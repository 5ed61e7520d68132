#pragma once

#include <string>

#include "olvista/core/Error.hpp"

namespace olvista {

// The error of service text records and of the host records read from them. The key-bearing cases
// carry the key in `key`; equal when the case and the key are equal.
struct ServiceTextRecordError : Error {
    enum class Code {
        invalidKey,
        duplicateKey,
        entryTooLong,
        missingValue,
        invalidValue,
        malformed,
        unsupportedVersion,
    };

    // For `malformed` and `unsupportedVersion`.
    explicit ServiceTextRecordError(Code code);
    ServiceTextRecordError(Code code, std::string key);

    static const char* name(Code code) noexcept;

    friend bool operator==(const ServiceTextRecordError& left, const ServiceTextRecordError& right) noexcept {
        return left.code == right.code && left.key == right.key;
    }

    Code code;
    std::string key;
};

}  // namespace olvista
