/*
 * Converts P-256 ECDSA signatures between DER and the 64-byte r||s form, using OpenSSL's
 * ECDSA_SIG. derToRaw() parses the DER and requires that the parse consumed every byte. It also
 * requires that re-encoding reproduces the input exactly, then left-pads r and s to 32 bytes each.
 * rawToDer() goes the other way. Every refusal goes through openssl::fail, so the error queue is
 * emptied before the CryptoError is thrown.
 */
#include "platform/crypto/P256Signature.hpp"

#include <openssl/crypto.h>
#include <openssl/ec.h>

#include <memory>

#include "platform/crypto/OpenSsl.hpp"

namespace platform {
namespace {

using Code = CryptoError::Code;

struct SignatureDeleter {
    void operator()(ECDSA_SIG* signature) const noexcept { ECDSA_SIG_free(signature); }
};
using SignaturePtr = std::unique_ptr<ECDSA_SIG, SignatureDeleter>;

// 32 bytes per number: r fills raw[0..31] and s fills raw[32..63].
constexpr std::size_t numberSize = P256Signature::rawSize / 2;

}  // namespace

P256Signature::Raw P256Signature::derToRaw(std::span<const std::uint8_t> der) {
    if (der.empty() || der.size() > maximumDerSize) {
        openssl::fail(Code::invalidSignatureEncoding, "not a DER P-256 signature");
    }
    const unsigned char* cursor = der.data();
    // d2i moves cursor past what it read, so comparing it with the end of the input catches
    // trailing bytes.
    const SignaturePtr signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
    if (!signature || cursor != der.data() + der.size()) {
        openssl::fail(Code::invalidSignatureEncoding, "not a DER P-256 signature");
    }
    // d2i accepts some BER forms; only the canonical encoding is a valid signature encoding.
    unsigned char* reencoded = nullptr;
    const int reencodedSize = i2d_ECDSA_SIG(signature.get(), &reencoded);
    // Example: an INTEGER with a redundant leading 0x00 parses to the same number but re-encodes
    // one byte shorter, so the sizes differ and it is refused.
    const bool canonical = reencodedSize == static_cast<int>(der.size()) &&
                           CRYPTO_memcmp(reencoded, der.data(), der.size()) == 0;
    OPENSSL_free(reencoded);
    const BIGNUM* r = ECDSA_SIG_get0_r(signature.get());
    const BIGNUM* s = ECDSA_SIG_get0_s(signature.get());
    Raw raw{};
    // Negative INTEGERs are refused because BN_bn2binpad writes only the magnitude. BN_bn2binpad
    // returns -1 when a number needs more than 32 bytes, so a 33-byte value is refused rather than
    // cut.
    if (!canonical || BN_is_negative(r) || BN_is_negative(s) ||
        BN_bn2binpad(r, raw.data(), static_cast<int>(numberSize)) < 0 ||
        BN_bn2binpad(s, raw.data() + numberSize, static_cast<int>(numberSize)) < 0) {
        openssl::fail(Code::invalidSignatureEncoding, "not a DER P-256 signature");
    }
    return raw;
}

std::vector<std::uint8_t> P256Signature::rawToDer(std::span<const std::uint8_t> raw) {
    if (raw.size() != rawSize) {
        openssl::fail(Code::invalidSignatureEncoding, "raw P-256 signature must be 64 bytes");
    }
    // BN_bin2bn drops leading zero bytes, so a half that is all zeros becomes the number 0 and is
    // still encoded.
    openssl::BignumPtr r(BN_bin2bn(raw.data(), static_cast<int>(numberSize), nullptr));
    openssl::BignumPtr s(BN_bin2bn(raw.data() + numberSize, static_cast<int>(numberSize), nullptr));
    SignaturePtr signature(ECDSA_SIG_new());
    if (!r || !s || !signature || ECDSA_SIG_set0(signature.get(), r.get(), s.get()) != 1) {
        openssl::fail(Code::operationFailed, "P-256 signature encoding failed");
    }
    // The signature owns the numbers now.
    static_cast<void>(r.release());
    static_cast<void>(s.release());
    // The first call, with no output, only measures. The second call writes into the sized vector
    // and must report the same length.
    const int size = i2d_ECDSA_SIG(signature.get(), nullptr);
    if (size <= 0) {
        openssl::fail(Code::operationFailed, "P-256 signature encoding failed");
    }
    std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
    unsigned char* cursor = der.data();
    if (i2d_ECDSA_SIG(signature.get(), &cursor) != size) {
        openssl::fail(Code::operationFailed, "P-256 signature encoding failed");
    }
    return der;
}

}  // namespace platform
