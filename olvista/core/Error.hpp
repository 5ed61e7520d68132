#pragma once

#include <exception>
#include <string>
#include <utility>

namespace olvista {

// The root of every error the protocol library throws. Each component declares its own error
// type deriving from this one, with a nested `Code` enum naming the cases and whatever payload a
// case carries; tests and callers match on the type and the code, never on the text.
//
//     struct ProtocolWireValidationError : Error {
//         enum class Code { payloadTooLarge, ... };
//         ProtocolWireValidationError(Code code, std::string text) : Error(std::move(text)), code(code) {}
//         Code code;
//     };
//
// `what()` returns the fixed user-facing text where the protocol defines one, otherwise a short
// description for diagnostics.
class Error : public std::exception {
public:
    explicit Error(std::string description) : description_(std::move(description)) {}
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
};

}  // namespace olvista
