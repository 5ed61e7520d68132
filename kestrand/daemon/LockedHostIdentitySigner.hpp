#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/crypto/P256SigningKey.hpp"
#include "shared/HostIdentityKeyMaterial.hpp"

namespace kestrand {

// Makes every signature with the host identity key. Built only from material whose private key
// matches its stated public key; immutable afterwards, so it may sign from any thread.
class LockedHostIdentitySigner {
public:
    // Throws the crypto layer's invalidKey for key data that does not load, and the access error
    // invalidProvision when the key's public half is not the stated one.
    explicit LockedHostIdentitySigner(const HostIdentityKeyMaterial& keyMaterial);

    // DER ECDSA P-256 over SHA-256 of `message`, at most 72 bytes.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const;

    const platform::P256PublicKey& publicKey() const noexcept { return key_.publicKey(); }

private:
    platform::P256SigningKey key_;
};

}  // namespace kestrand
