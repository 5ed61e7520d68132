/*
 * Shared OpenSSL helpers: empty the thread's error queue, throw a CryptoError only after emptying
 * it, and swap a null data pointer for a static byte.
 */
#include "platform/crypto/OpenSsl.hpp"

#include <openssl/err.h>

namespace platform::openssl {

void clearErrors() noexcept {
    ERR_clear_error();
}

void fail(CryptoError::Code code, const std::string& description) {
    clearErrors();
    throw CryptoError(code, description);
}

const unsigned char* nonNull(const unsigned char* data) noexcept {
    static const unsigned char empty = 0;
    return data != nullptr ? data : &empty;
}

}  // namespace platform::openssl
