/*
 * Builds repeatable inputs for the locked-host tests: a P-256 host key from a fixed scalar,
 * pairing credentials signed by that key, and a provision that wraps both and asks to listen.
 * Credentials carry the host's public key and the identifier derived from it. Tests can therefore
 * break one link, such as the key, identifier, signature or client, and expect validation to
 * refuse the provision.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "olvista/core/Date.hpp"
#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/PairingCredential.hpp"
#include "olvista/core/SecureIdentifier.hpp"
#include "platform/crypto/P256SigningKey.hpp"
#include "shared/LockedHostProvision.hpp"

namespace fixtures {

// A host key from a small fixed scalar, so every run signs with the same key.
inline platform::P256SigningKey hostKey(std::uint8_t seed = 1) {
    // Only the first and last bytes are set. The default seed 1 and the seed 9 used by the tests
    // therefore give two different but repeatable keys.
    std::array<std::uint8_t, 32> scalar{};
    scalar[0] = 0x42;
    scalar[31] = seed;
    return platform::P256SigningKey::fromRawScalar(scalar);
}

inline std::vector<std::uint8_t> publicKeyBytes(const platform::P256SigningKey& key) {
    // The X9.63 public-key bytes are copied into a vector, which is the form that credentials and
    // key material store.
    const auto x963 = key.publicKey().x963();
    return {x963.begin(), x963.end()};
}

inline kestrand::HostIdentityKeyMaterial keyMaterial(const platform::P256SigningKey& key) {
    return {kestrand::HostIdentityKeyKind::software, key.rawScalar(), publicKeyBytes(key)};
}

inline std::string clientIdentifier(std::uint8_t seed) {
    // Thirty-two identical bytes from the seed, so each client seed yields a distinct,
    // reproducible identifier.
    const std::vector<std::uint8_t> bytes(32, seed);
    return "bc1_" + olvista::Base64URL::encode(bytes);
}

inline olvista::PairingCredential credential(const platform::P256SigningKey& key, std::uint8_t clientSeed,
                                             std::uint8_t secretSeed = 0) {
    olvista::PairingCredential credential;
    credential.hostName = "Study Mac";
    credential.hostPublicKey = publicKeyBytes(key);
    credential.hostIdentifier = olvista::HostPublicIdentity::identifier(credential.hostPublicKey);
    credential.clientName = "Phone " + std::to_string(clientSeed);
    credential.clientIdentifier = clientIdentifier(clientSeed);
    // The secret seed is added to the client seed, so the same client can be given a different
    // secret. The sum is cast to uint8_t and wraps past 255.
    const std::vector<std::uint8_t> secret(32, static_cast<std::uint8_t>(clientSeed + secretSeed));
    credential.sharedSecret = platform::SecureBytes(secret);
    credential.issuedAt = olvista::Date{800'000'000.5};
    // Signed last, so the payload is taken from the finished credential.
    credential.signature = key.sign(credential.signingPayload().view());
    return credential;
}

// A valid provision for `key` with clients 1...credentialCount, listening.
inline kestrand::LockedHostProvision provision(const platform::P256SigningKey& key,
                                               std::size_t credentialCount = 1) {
    kestrand::LockedHostProvision provision;
    provision.hostName = "Study Mac";
    provision.hostIdentityKey = keyMaterial(key);
    provision.hostIdentifier = olvista::HostPublicIdentity::identifier(provision.hostIdentityKey.publicKey);
    for (std::size_t index = 1; index <= credentialCount; ++index) {
        provision.credentials.push_back(credential(key, static_cast<std::uint8_t>(index)));
    }
    provision.preventsSystemSleep = true;
    provision.quicTransportIsEnabled = true;
    provision.shouldListen = true;
    return provision;
}

}  // namespace fixtures
