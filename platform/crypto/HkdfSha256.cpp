/*
 * Derives keys with HKDF over SHA-256 through OpenSSL's EVP_KDF interface. extract, expand and
 * deriveKey all call runHkdf and differ only in the mode they pass. Extract-only yields a
 * hash-length pseudorandom key, expand-only stretches such a key to the requested length using the
 * info, and the combined mode does both. expand and deriveKey check the output length, and expand
 * also checks the key size, before any OpenSSL call. The results are returned in SecureBytes.
 */
#include "platform/crypto/HkdfSha256.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <vector>

#include "platform/crypto/OpenSsl.hpp"

namespace platform {
namespace {

using Code = CryptoError::Code;

EVP_KDF* hkdfAlgorithm() {
    // Kept for the life of the process, like the HMAC algorithm.
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

OSSL_PARAM octets(const char* name, std::span<const std::uint8_t> bytes) {
    // OpenSSL does not write through these pointers; the parameter type is merely not const.
    return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char*>(openssl::nonNull(bytes.data())),
                                             bytes.size());
}

SecureBytes runHkdf(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                    std::span<const std::uint8_t> info, std::size_t length) {
    SecureBytes out(length);
    // A zero length returns the empty buffer at once, without any OpenSSL call.
    if (length == 0) {
        return out;
    }
    EVP_KDF* kdf = hkdfAlgorithm();
    openssl::KdfCtxPtr context(kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr);
    if (!context) {
        openssl::fail(Code::operationFailed, "HKDF is not available");
    }
    // This is a writable array because the parameter constructor takes a non-const char pointer.
    // Passing a length of 0 lets OpenSSL measure the string itself.
    char digestName[] = "SHA256";
    std::vector<OSSL_PARAM> params;
    // The parameters point at mode, digestName and the caller's spans, so these must stay alive
    // until EVP_KDF_derive returns. They do, as locals and arguments of this call.
    params.push_back(OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode));
    params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0));
    params.push_back(octets(OSSL_KDF_PARAM_KEY, key));
    // No salt means a salt of hash-length zeros (RFC 5869); OpenSSL's HMAC would refuse a missing
    // key, so the zeros are passed explicitly. HMAC pads keys with zeros, so the result is the same.
    static constexpr std::array<std::uint8_t, HkdfSha256::hashSize> zeroSalt{};
    // Expand-only mode takes no salt, so none is added in that mode.
    if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY) {
        params.push_back(
            octets(OSSL_KDF_PARAM_SALT, salt.empty() ? std::span<const std::uint8_t>(zeroSalt) : salt));
    }
    // Empty info is left out instead of being passed as an empty string.
    if (!info.empty()) {
        params.push_back(octets(OSSL_KDF_PARAM_INFO, info));
    }
    params.push_back(OSSL_PARAM_construct_end());
    if (EVP_KDF_derive(context.get(), out.mutableView().data(), length, params.data()) != 1) {
        openssl::fail(Code::operationFailed, "HKDF derivation failed");
    }
    return out;
}

}  // namespace

SecureBytes HkdfSha256::extract(std::span<const std::uint8_t> salt,
                                std::span<const std::uint8_t> inputKeyMaterial) {
    // The input keying material goes in as the HKDF key. Extract passes no info and asks for
    // exactly one hash length of output.
    return runHkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, inputKeyMaterial, salt, {}, hashSize);
}

SecureBytes HkdfSha256::expand(std::span<const std::uint8_t> pseudorandomKey,
                               std::span<const std::uint8_t> info, std::size_t length) {
    // The limit is 255 hash lengths, which for SHA-256's 32-byte output is 8160 bytes.
    if (length > maximumOutputSize) {
        openssl::fail(Code::invalidLength, "HKDF output longer than 255 hash lengths");
    }
    // A pseudorandom key shorter than one hash output is refused here, before OpenSSL ever sees
    // it.
    if (pseudorandomKey.size() < hashSize) {
        openssl::fail(Code::invalidKey, "HKDF pseudorandom key shorter than the hash length");
    }
    return runHkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, pseudorandomKey, {}, info, length);
}

SecureBytes HkdfSha256::deriveKey(std::span<const std::uint8_t> inputKeyMaterial,
                                  std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info,
                                  std::size_t length) {
    if (length > maximumOutputSize) {
        openssl::fail(Code::invalidLength, "HKDF output longer than 255 hash lengths");
    }
    return runHkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, inputKeyMaterial, salt, info, length);
}

}  // namespace platform
