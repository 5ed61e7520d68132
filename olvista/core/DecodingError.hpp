#pragma once

#include <string>
#include <utility>

#include "olvista/core/Error.hpp"

namespace olvista {

// Why a JSON document could not be read as the expected value. `what()` is the description; the
// coding path names the value at fault ("data.windows[2].title", empty for the document itself).
struct DecodingError : Error {
    enum class Code {
        typeMismatch,   // wrong JSON type, or a one-member union object with another member count
        keyNotFound,    // a required member is missing
        valueNotFound,  // a required value is null
        dataCorrupted,  // right type, unacceptable value; also text that is not JSON at all
    };

    // The fixed descriptions callers may match on.
    static constexpr const char* collectionCountExceeded = "collection count exceeded";
    static constexpr const char* invalidNumberOfKeys = "Invalid number of keys found, expected one.";

    DecodingError(Code code, std::string codingPath, std::string description)
        : Error(std::move(description)), code(code), codingPath(std::move(codingPath)) {}

    Code code;
    std::string codingPath;
};

}  // namespace olvista
