#pragma once

#include <string>
#include <utility>

#include "olvista/core/Error.hpp"

namespace platform {

// The one error the crypto layer throws. Checks that answer yes or no (signature and code
// verification) never throw; they answer false for malformed input instead.
class CryptoError : public olvista::Error {
public:
    enum class Code {
        invalidKey,                // wrong length, wrong form, off the curve, out of range, low order
        invalidSignatureEncoding,  // not a strict DER ECDSA signature, or a raw pair of the wrong size
        invalidLength,             // a nonce, tag or output length the algorithm does not allow
        authenticationFailed,      // an AEAD tag that does not match
        operationFailed,           // the library refused for another reason (allocation, internal error)
    };

    CryptoError(Code code, std::string description) : Error(std::move(description)), code(code) {}

    Code code;
};

}  // namespace platform
