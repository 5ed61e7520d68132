#pragma once

#include <string>
#include <utility>

#include "olvista/core/Error.hpp"

namespace olvista {

// Why a value could not be written as JSON. Nothing is written when encoding fails.
struct EncodingError : Error {
    enum class Code {
        nonFiniteNumber,  // infinity or NaN, which JSON cannot carry
        invalidText,      // text that is not valid UTF-8
        unknownCase,      // an enumeration value that is none of its cases
    };

    EncodingError(Code code, std::string codingPath, std::string description)
        : Error(std::move(description)), code(code), codingPath(std::move(codingPath)) {}

    Code code;
    std::string codingPath;
};

}  // namespace olvista
