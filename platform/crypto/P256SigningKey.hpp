#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/crypto/P256PublicKey.hpp"
#include "platform/crypto/SecureBytes.hpp"

struct evp_pkey_st;

namespace platform {

// A P-256 private key for ECDSA with SHA-256 (a host's identity key, for instance). Move-only, so
// the secret has one owner; every export of the secret is a SecureBytes.
class P256SigningKey {
public:
    static constexpr std::size_t rawScalarSize = 32;

    // A fresh key from the system's secure random source.
    static P256SigningKey generate();

    // From the big-endian private scalar, exactly 32 bytes, in the range 1 to n-1; anything else
    // throws invalidKey.
    static P256SigningKey fromRawScalar(std::span<const std::uint8_t> scalar);

    // From an unencrypted PKCS#8 PrivateKeyInfo or a SEC1 ECPrivateKey, DER, holding a P-256 key
    // with nothing after it; anything else throws invalidKey. A public key stored in the DER is not
    // trusted: the public half is always recomputed from the scalar.
    static P256SigningKey fromDer(std::span<const std::uint8_t> der);

    P256SigningKey(P256SigningKey&&) noexcept;
    P256SigningKey& operator=(P256SigningKey&&) noexcept;
    P256SigningKey(const P256SigningKey&) = delete;
    P256SigningKey& operator=(const P256SigningKey&) = delete;
    ~P256SigningKey();

    const P256PublicKey& publicKey() const noexcept { return publicKey_; }

    SecureBytes rawScalar() const;
    SecureBytes pkcs8Der() const;
    SecureBytes sec1Der() const;

    // A DER ECDSA signature over the SHA-256 digest of `message` (at most 72 bytes), with a fresh
    // random nonce each time.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const;

private:
    struct KeyDeleter {
        void operator()(evp_pkey_st* key) const noexcept;
    };
    using KeyPtr = std::unique_ptr<evp_pkey_st, KeyDeleter>;

    P256SigningKey(KeyPtr key, P256PublicKey publicKey);
    SecureBytes encode(const char* structure) const;

    KeyPtr key_;
    P256PublicKey publicKey_;
};

}  // namespace platform
