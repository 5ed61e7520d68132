#pragma once

// Internal to the crypto layer: owning handles for the OpenSSL objects it uses, and the one way it
// turns a library failure into a CryptoError. Nothing outside platform/crypto includes this.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <string>

#include "platform/crypto/CryptoError.hpp"

namespace platform::openssl {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* object) const noexcept { Free(object); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;

// Empties OpenSSL's per-thread error queue, so a refused input leaves nothing behind that a later,
// unrelated call could mistake for its own failure.
void clearErrors() noexcept;

// Clears the error queue and throws.
[[noreturn]] void fail(CryptoError::Code code, const std::string& description);

// A non-null pointer for zero-length inputs: several OpenSSL calls treat a null pointer as "not
// given" even when the length is zero, which is not the same as an empty key or salt.
const unsigned char* nonNull(const unsigned char* data) noexcept;

}  // namespace platform::openssl
