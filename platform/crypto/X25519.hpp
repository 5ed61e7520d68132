#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/crypto/RandomSource.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace platform {

// X25519 key agreement (RFC 7748) with keys as their raw 32 bytes.
class X25519 {
public:
    static constexpr std::size_t keySize = 32;
    using PublicKey = std::array<std::uint8_t, keySize>;

    struct KeyPair {
        SecureBytes privateKey;
        PublicKey publicKey;
    };

    // A fresh key pair from the system's secure random source.
    static KeyPair generate();
    // A key pair whose private key is 32 bytes drawn from `random` (any 32 bytes are a valid
    // X25519 private key), so code that takes its randomness from outside stays repeatable in tests.
    static KeyPair generate(RandomSource& random);

    // The public key of a raw private key; a private key that is not 32 bytes throws invalidKey.
    static PublicKey publicKey(std::span<const std::uint8_t> privateKey);

    // The raw 32-byte shared secret. Keys that are not 32 bytes, and a peer key of small order
    // (which would make the secret all zeros, known to anyone), throw invalidKey.
    static SecureBytes sharedSecret(std::span<const std::uint8_t> privateKey,
                                    std::span<const std::uint8_t> peerPublicKey);
};

}  // namespace platform
