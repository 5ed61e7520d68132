#include "platform/crypto/HmacSha256.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include "platform/crypto/OpenSsl.hpp"

namespace platform {
namespace {

using ErrorCode = CryptoError::Code;

// Fetched once and kept for the life of the process (never freed, so no exit-time ordering issue
// with OpenSSL's own cleanup). Fetching is thread-safe and so is the static initialisation.
EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

// Returns false instead of throwing, so that verify() can stay noexcept.
bool computeInto(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                 HmacSha256::Code& out) noexcept {
    EVP_MAC* mac = hmacAlgorithm();
    if (mac == nullptr) {
        return false;
    }
    openssl::MacCtxPtr context(EVP_MAC_CTX_new(mac));
    if (!context) {
        return false;
    }
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    // EVP_MAC_init takes a null key to mean "keep the key already set", and there is none yet; an
    // empty key must be passed as a real pointer with length zero.
    std::size_t written = 0;
    const bool ok = EVP_MAC_init(context.get(), openssl::nonNull(key.data()), key.size(), params) == 1 &&
                    EVP_MAC_update(context.get(), openssl::nonNull(message.data()), message.size()) == 1 &&
                    EVP_MAC_final(context.get(), out.data(), &written, out.size()) == 1 &&
                    written == HmacSha256::codeSize;
    if (!ok) {
        openssl::clearErrors();
    }
    return ok;
}

}  // namespace

HmacSha256::Code HmacSha256::compute(std::span<const std::uint8_t> key,
                                     std::span<const std::uint8_t> message) {
    Code code{};
    if (!computeInto(key, message, code)) {
        openssl::fail(ErrorCode::operationFailed, "HMAC-SHA256 failed");
    }
    return code;
}

bool HmacSha256::verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t> code) noexcept {
    if (code.size() != codeSize) {
        return false;
    }
    Code expected{};
    if (!computeInto(key, message, expected)) {
        return false;
    }
    const bool equal = CRYPTO_memcmp(expected.data(), code.data(), codeSize) == 0;
    OPENSSL_cleanse(expected.data(), expected.size());
    return equal;
}

}  // namespace platform
