/*
 * Builds P-256 public keys from 65-byte uncompressed points and verifies ECDSA-SHA256 signatures
 * with them. parse() checks the format, imports the point through OpenSSL provider parameters,
 * then runs a public-key check. fromX963() wraps parse() and throws on refusal. Each failure path
 * clears the OpenSSL error queue before returning, so nothing is left for a later call to read.
 */
#include "platform/crypto/P256PublicKey.hpp"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>

#include "platform/crypto/OpenSsl.hpp"

namespace platform {
namespace {

constexpr std::uint8_t uncompressedPrefix = 0x04;
// Longest DER ECDSA signature for P-256: a 2-byte SEQUENCE header plus two INTEGERs of up to 2+33
// bytes each, 2 + 35 + 35 = 72.
constexpr std::size_t maximumDerSignatureSize = 72;

}  // namespace

void P256PublicKey::KeyDeleter::operator()(evp_pkey_st* key) const noexcept {
    EVP_PKEY_free(key);
}

std::optional<P256PublicKey> P256PublicKey::parse(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() != x963Size || bytes[0] != uncompressedPrefix) {
        return std::nullopt;
    }
    // A local copy is needed because the octet-string parameter takes a non-const pointer; the
    // same array is also kept in the key for x963() and equality.
    X963 x963{};
    std::copy(bytes.begin(), bytes.end(), x963.begin());
    // Writable because OSSL_PARAM_construct_utf8_string takes a char*; the length 0 makes OpenSSL
    // measure the string itself.
    char groupName[] = "prime256v1";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, x963.data(), x963.size()),
        OSSL_PARAM_construct_end(),
    };
    openssl::PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    // Decoding the point checks that it lies on the curve; the explicit public check below also
    // refuses the point at infinity and points outside the prime-order group.
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1) {
        openssl::clearErrors();
        return std::nullopt;
    }
    // Ownership is taken before the check, so the key is also freed when the check refuses it.
    std::shared_ptr<evp_pkey_st> key(raw, KeyDeleter{});
    openssl::PkeyCtxPtr checkContext(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr));
    if (!checkContext || EVP_PKEY_public_check(checkContext.get()) != 1) {
        openssl::clearErrors();
        return std::nullopt;
    }
    return P256PublicKey(std::move(key), x963);
}

P256PublicKey P256PublicKey::fromX963(std::span<const std::uint8_t> bytes) {
    auto key = parse(bytes);
    if (!key) {
        throw CryptoError(CryptoError::Code::invalidKey, "not a P-256 public key in X9.63 uncompressed form");
    }
    return std::move(*key);
}

bool P256PublicKey::verify(std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> derSignature) const noexcept {
    // key_ is null in a moved-from object; size limits refuse input before any OpenSSL call is
    // made.
    if (!key_ || derSignature.empty() || derSignature.size() > maximumDerSignatureSize) {
        return false;
    }
    openssl::MdCtxPtr context(EVP_MD_CTX_new());
    // OpenSSL's ECDSA verification decodes the DER, re-encodes it and compares, so BER variants,
    // trailing bytes and raw pairs are all refused (result 0 or -1).
    const bool valid = context &&
                       EVP_DigestVerifyInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(),
                                               nullptr) == 1 &&
                       EVP_DigestVerify(context.get(), derSignature.data(), derSignature.size(),
                                        openssl::nonNull(message.data()), message.size()) == 1;
    // Runs on every path, because a refused signature leaves entries on the queue even though
    // verify() reports it only as false.
    openssl::clearErrors();
    return valid;
}

}  // namespace platform
