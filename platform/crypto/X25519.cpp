/*
 * Wraps OpenSSL's X25519 key objects so that raw 32-byte keys go in and come out, with every
 * failure reported through openssl::fail as invalidKey or operationFailed. privateKeyObject and
 * rawPublicKey are the shared steps. publicKey builds a key object and exports its public half.
 * sharedSecret builds key objects for both sides, then runs a derive context between them.
 */
#include "platform/crypto/X25519.hpp"

#include "platform/crypto/OpenSsl.hpp"

namespace platform {
namespace {

using Code = CryptoError::Code;

// The length is checked first, so OpenSSL only ever sees a 32-byte buffer; any other length fails
// with invalidKey before an object is made.
openssl::PkeyPtr privateKeyObject(std::span<const std::uint8_t> privateKey) {
    if (privateKey.size() != X25519::keySize) {
        openssl::fail(Code::invalidKey, "X25519 private key must be 32 bytes");
    }
    openssl::PkeyPtr key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
    if (!key) {
        openssl::fail(Code::invalidKey, "X25519 private key refused");
    }
    return key;
}

// The array starts zeroed, and size goes in as its capacity and comes back as the number of bytes
// written. A successful call that wrote anything but 32 bytes still counts as a failure.
X25519::PublicKey rawPublicKey(EVP_PKEY* key) {
    X25519::PublicKey publicKey{};
    std::size_t size = publicKey.size();
    if (EVP_PKEY_get_raw_public_key(key, publicKey.data(), &size) != 1 || size != X25519::keySize) {
        openssl::fail(Code::operationFailed, "X25519 public key export failed");
    }
    return publicKey;
}

}  // namespace

X25519::KeyPair X25519::generate() {
    openssl::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (!key) {
        openssl::fail(Code::operationFailed, "X25519 key generation failed");
    }
    // The private half is exported straight into the SecureBytes that the KeyPair keeps, with the
    // same capacity-in, length-out check as the public export.
    SecureBytes privateKey(keySize);
    std::size_t size = keySize;
    if (EVP_PKEY_get_raw_private_key(key.get(), privateKey.mutableView().data(), &size) != 1 ||
        size != keySize) {
        openssl::fail(Code::operationFailed, "X25519 private key export failed");
    }
    return KeyPair{std::move(privateKey), rawPublicKey(key.get())};
}

// The public key comes from the drawn bytes through publicKey(), so both halves of the pair always
// belong together.
X25519::KeyPair X25519::generate(RandomSource& random) {
    auto privateKey = random.secretBytes(keySize);
    const auto publicKey = X25519::publicKey(privateKey.view());
    return KeyPair{std::move(privateKey), publicKey};
}

X25519::PublicKey X25519::publicKey(std::span<const std::uint8_t> privateKey) {
    const auto key = privateKeyObject(privateKey);
    return rawPublicKey(key.get());
}

SecureBytes X25519::sharedSecret(std::span<const std::uint8_t> privateKey,
                                 std::span<const std::uint8_t> peerPublicKey) {
    // Our own key is checked and built before the peer's, so a bad private key is reported ahead
    // of a bad peer key.
    const auto own = privateKeyObject(privateKey);
    if (peerPublicKey.size() != keySize) {
        openssl::fail(Code::invalidKey, "X25519 public key must be 32 bytes");
    }
    openssl::PkeyPtr peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
    if (!peer) {
        openssl::fail(Code::invalidKey, "X25519 public key refused");
    }
    // The derive context is made from our key and the peer is attached with validation turned off
    // (0); the small-order case is caught at the derive step below instead.
    openssl::PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(context.get(), peer.get(), 0) != 1) {
        openssl::fail(Code::operationFailed, "X25519 key agreement setup failed");
    }
    SecureBytes secret(keySize);
    std::size_t size = keySize;
    // OpenSSL refuses to derive when the result is all zeros, which happens exactly for peer keys of
    // small order.
    if (EVP_PKEY_derive(context.get(), secret.mutableView().data(), &size) != 1 || size != keySize) {
        openssl::fail(Code::invalidKey, "X25519 public key of small order");
    }
    return secret;
}

}  // namespace platform
