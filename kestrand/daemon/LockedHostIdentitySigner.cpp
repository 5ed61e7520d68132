/*
 * Builds the host identity signer only after checking that the loaded private key derives exactly
 * the stated public key. Signing then forwards to that key.
 */
#include "kestrand/daemon/LockedHostIdentitySigner.hpp"

#include <algorithm>

#include "shared/LockedHostAccessError.hpp"

namespace kestrand {
namespace {

platform::P256SigningKey loadMatching(const HostIdentityKeyMaterial& keyMaterial) {
    auto key = keyMaterial.loadKey();
    const auto derived = key.publicKey().x963();
    // The four-iterator `std::equal` also rejects a stated key of a different length.
    if (!std::equal(derived.begin(), derived.end(), keyMaterial.publicKey.begin(),
                    keyMaterial.publicKey.end())) {
        throw LockedHostAccessError(LockedHostAccessError::Code::invalidProvision);
    }
    return key;
}

}  // namespace

LockedHostIdentitySigner::LockedHostIdentitySigner(const HostIdentityKeyMaterial& keyMaterial)
    : key_(loadMatching(keyMaterial)) {}

std::vector<std::uint8_t> LockedHostIdentitySigner::sign(std::span<const std::uint8_t> message) const {
    return key_.sign(message);
}

}  // namespace kestrand
