/*
 * Creates, imports, exports and uses P-256 private keys through OpenSSL. The three factories,
 * generate(), fromDer() and fromRawScalar(), all end in fromRawScalar(). It range-checks the
 * scalar, computes the public point itself and builds the key pair from those two, so key_ and
 * publicKey_ come from one scalar. Exports either read the scalar or run an OpenSSL encoder, then
 * copy the result into SecureBytes and wipe OpenSSL's buffer. Signing calls the one-shot
 * digest-sign twice: once to size the output, once to write it.
 */
#include "platform/crypto/P256SigningKey.hpp"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <array>
#include <cstring>

#include "platform/crypto/OpenSsl.hpp"

namespace platform {
namespace {

using Code = CryptoError::Code;

struct ParamBuildDeleter {
    void operator()(OSSL_PARAM_BLD* builder) const noexcept { OSSL_PARAM_BLD_free(builder); }
};
struct ParamsDeleter {
    void operator()(OSSL_PARAM* params) const noexcept { OSSL_PARAM_free(params); }
};
struct DecoderDeleter {
    void operator()(OSSL_DECODER_CTX* context) const noexcept { OSSL_DECODER_CTX_free(context); }
};
struct EncoderDeleter {
    void operator()(OSSL_ENCODER_CTX* context) const noexcept { OSSL_ENCODER_CTX_free(context); }
};

// Encrypted keys are not accepted; refusing at once also keeps OpenSSL from asking a terminal for a
// passphrase or running a key derivation with an attacker-chosen cost.
int refusePassphrase(char*, std::size_t, std::size_t*, const OSSL_PARAM[], void*) {
    // Returning 0 tells the decoder no passphrase is available, so an encrypted input fails to
    // decode.
    return 0;
}

// The private scalar of an EC key, left-padded to 32 bytes.
SecureBytes scalarOf(EVP_PKEY* key) {
    BIGNUM* raw = nullptr;
    // EVP_PKEY_get_bn_param allocates a new BIGNUM because raw starts null; BignumPtr frees it
    // with BN_clear_free, which wipes it.
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
        openssl::fail(Code::invalidKey, "P-256 key has no private scalar");
    }
    openssl::BignumPtr scalar(raw);
    // Example: a scalar whose top byte is zero has 31 significant bytes and is written as 0x00
    // followed by those 31.
    SecureBytes out(P256SigningKey::rawScalarSize);
    if (BN_bn2binpad(scalar.get(), out.mutableView().data(), static_cast<int>(out.size())) < 0) {
        openssl::fail(Code::invalidKey, "P-256 private scalar longer than 32 bytes");
    }
    return out;
}

bool isP256(EVP_PKEY* key) {
    // If the group name does not fit in this buffer, the query fails and the key counts as not
    // P-256.
    char groupName[64] = {};
    std::size_t length = 0;
    // The EC check comes first, so the group name is only read from EC keys; SN_X9_62_prime256v1
    // is OpenSSL's short name for P-256.
    return EVP_PKEY_is_a(key, "EC") == 1 &&
           EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, groupName, sizeof groupName,
                                          &length) == 1 &&
           std::strcmp(groupName, SN_X9_62_prime256v1) == 0;
}

}  // namespace

void P256SigningKey::KeyDeleter::operator()(evp_pkey_st* key) const noexcept {
    EVP_PKEY_free(key);
}

P256SigningKey::P256SigningKey(KeyPtr key, P256PublicKey publicKey)
    : key_(std::move(key)), publicKey_(std::move(publicKey)) {}

P256SigningKey::P256SigningKey(P256SigningKey&&) noexcept = default;
P256SigningKey& P256SigningKey::operator=(P256SigningKey&&) noexcept = default;
P256SigningKey::~P256SigningKey() = default;

P256SigningKey P256SigningKey::fromRawScalar(std::span<const std::uint8_t> scalar) {
    if (scalar.size() != rawScalarSize) {
        openssl::fail(Code::invalidKey, "P-256 private scalar must be 32 bytes");
    }
    // The group supplies the order n for the range check and the generator for computing the
    // public point.
    const openssl::EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    // Secure memory where configured; either way OpenSSL wipes it when it is freed.
    openssl::BignumPtr d(BN_secure_new());
    if (!group || !d || BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get()) == nullptr) {
        openssl::fail(Code::operationFailed, "P-256 key import failed");
    }
    // Example: 32 zero bytes give d = 0, and 32 0xFF bytes give a value above n; both are refused,
    // so only 1 to n-1 passes.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) {
        openssl::fail(Code::invalidKey, "P-256 private scalar out of range");
    }

    // The public point d*G, computed here so that a key never carries a public half that does not
    // belong to its scalar.
    const openssl::EcPointPtr point(EC_POINT_new(group.get()));
    P256PublicKey::X963 x963{};
    // With only the scalar argument given, EC_POINT_mul computes d times the generator. point2oct
    // must then write exactly 65 bytes: 0x04, X, Y.
    if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, x963.data(), x963.size(),
                           nullptr) != x963.size()) {
        openssl::fail(Code::operationFailed, "P-256 public key computation failed");
    }

    // The parameters carry the group name, the public point and the scalar, so fromdata builds a
    // full key pair from values already checked.
    const std::unique_ptr<OSSL_PARAM_BLD, ParamBuildDeleter> builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) !=
            1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, x963.data(), x963.size()) !=
            1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1) {
        openssl::fail(Code::operationFailed, "P-256 key import failed");
    }
    const std::unique_ptr<OSSL_PARAM, ParamsDeleter> params(OSSL_PARAM_BLD_to_param(builder.get()));
    const openssl::PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        openssl::fail(Code::operationFailed, "P-256 key import failed");
    }
    KeyPtr key(raw);
    // fromX963 parses the computed point again, giving the public half the same curve and group
    // checks as any imported key.
    return P256SigningKey(std::move(key), P256PublicKey::fromX963(x963));
}

P256SigningKey P256SigningKey::generate() {
    // The generated key serves only as a source for its scalar.
    const openssl::PkeyPtr generated(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!generated) {
        openssl::fail(Code::operationFailed, "P-256 key generation failed");
    }
    // The scalar's SecureBytes temporary is wiped at the end of this statement, after the new key
    // has been built from it.
    return fromRawScalar(scalarOf(generated.get()).view());
}

P256SigningKey P256SigningKey::fromDer(std::span<const std::uint8_t> der) {
    EVP_PKEY* raw = nullptr;
    const std::unique_ptr<OSSL_DECODER_CTX, DecoderDeleter> decoder(
        OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", nullptr, "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr));
    if (!decoder || OSSL_DECODER_CTX_set_passphrase_cb(decoder.get(), refusePassphrase, nullptr) != 1) {
        openssl::fail(Code::operationFailed, "P-256 key decoder unavailable");
    }
    const unsigned char* data = openssl::nonNull(der.data());
    std::size_t remaining = der.size();
    // OSSL_DECODER_from_data advances data and lowers remaining; any bytes left after the key
    // leave remaining above zero and are refused.
    const bool decoded = !der.empty() && OSSL_DECODER_from_data(decoder.get(), &data, &remaining) == 1;
    // Owned before any check, so a key produced by a decode that is then refused is still freed.
    const openssl::PkeyPtr decodedKey(raw);
    if (!decoded || !decodedKey || remaining != 0) {
        openssl::fail(Code::invalidKey, "not a DER PKCS#8 or SEC1 private key");
    }
    // A DER EC key may name any curve; only prime256v1 passes.
    if (!isP256(decodedKey.get())) {
        openssl::fail(Code::invalidKey, "private key is not a P-256 key");
    }
    // The decoded key is dropped once its scalar is taken; the scalar goes through the 1 to n-1
    // check again.
    return fromRawScalar(scalarOf(decodedKey.get()).view());
}

SecureBytes P256SigningKey::rawScalar() const {
    return scalarOf(key_.get());
}

// `structure` selects the DER container: "PrivateKeyInfo" gives PKCS#8 and "type-specific" gives
// SEC1 ECPrivateKey.
SecureBytes P256SigningKey::encode(const char* structure) const {
    const std::unique_ptr<OSSL_ENCODER_CTX, EncoderDeleter> encoder(
        OSSL_ENCODER_CTX_new_for_pkey(key_.get(), EVP_PKEY_KEYPAIR, "DER", structure, nullptr));
    unsigned char* data = nullptr;
    std::size_t size = 0;
    // A context can be created even when no encoder matches the key, format and structure, so the
    // encoder count is checked before encoding.
    if (!encoder || OSSL_ENCODER_CTX_get_num_encoders(encoder.get()) == 0 ||
        OSSL_ENCODER_to_data(encoder.get(), &data, &size) != 1 || data == nullptr) {
        openssl::fail(Code::operationFailed, "P-256 private key encoding failed");
    }
    // The bytes are copied into SecureBytes, then OpenSSL's buffer is wiped and freed, leaving the
    // copy as the only one.
    SecureBytes out(std::span<const std::uint8_t>(data, size));
    OPENSSL_clear_free(data, size);
    return out;
}

SecureBytes P256SigningKey::pkcs8Der() const {
    return encode("PrivateKeyInfo");
}

SecureBytes P256SigningKey::sec1Der() const {
    return encode("type-specific");
}

std::vector<std::uint8_t> P256SigningKey::sign(std::span<const std::uint8_t> message) const {
    const openssl::MdCtxPtr context(EVP_MD_CTX_new());
    std::size_t size = 0;
    // With a null output buffer, EVP_DigestSign only reports the maximum signature size. The
    // second call signs and sets size to the real length.
    if (!context ||
        EVP_DigestSignInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &size, openssl::nonNull(message.data()), message.size()) !=
            1) {
        openssl::fail(Code::operationFailed, "P-256 signing failed");
    }
    std::vector<std::uint8_t> signature(size);
    if (EVP_DigestSign(context.get(), signature.data(), &size, openssl::nonNull(message.data()),
                       message.size()) != 1) {
        openssl::fail(Code::operationFailed, "P-256 signing failed");
    }
    // DER signature lengths vary with the numbers, so the vector is cut to what was written, which
    // can be shorter than the 72-byte maximum.
    signature.resize(size);
    return signature;
}

}  // namespace platform
