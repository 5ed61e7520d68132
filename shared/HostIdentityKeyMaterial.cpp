/*
 * Holds a host identity key: loadKey builds a P-256 signing key from the stored raw scalar, and
 * validateKeyPair checks that the stored public key matches the one derived from it. The JSON
 * round trip moves the decoded secret into SecureBytes and zeroes the temporary vector it came in.
 */
#include "shared/HostIdentityKeyMaterial.hpp"

#include <algorithm>

#include "platform/crypto/CryptoError.hpp"
#include "shared/HostIdentityKeyStore.hpp"

namespace kestrand {
namespace {

// The decoded key bytes move into SecureBytes; the temporary vector must not linger in freed memory.
platform::SecureBytes takeSecret(std::vector<std::uint8_t>&& bytes) {
    platform::SecureBytes secret(bytes);
    // Volatile writes keep the zeroing from being dropped as dead stores before the vector is
    // freed.
    volatile std::uint8_t* scrub = bytes.data();
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        scrub[index] = 0;
    }
    return secret;
}

}  // namespace

platform::P256SigningKey HostIdentityKeyMaterial::loadKey() const {
    // Secure Enclave material always throws here; only raw scalars load.
    if (kind == HostIdentityKeyKind::secureEnclave) {
        throw platform::CryptoError(platform::CryptoError::Code::invalidKey,
                                    "Secure Enclave keys are not available on this host");
    }
    return platform::P256SigningKey::fromRawScalar(dataRepresentation.view());
}

void HostIdentityKeyMaterial::validateKeyPair() const {
    const auto key = loadKey();
    const auto derived = key.publicKey().x963();
    // The four-iterator std::equal also compares lengths, so a shorter or longer stored key fails
    // too.
    if (!std::equal(derived.begin(), derived.end(), publicKey.begin(), publicKey.end())) {
        throw HostIdentityKeyStore::StoreError::invalidStoredIdentity();
    }
}

void HostIdentityKeyMaterial::toJson(olvista::JsonObjectWriter& out) const {
    out.write("kind", kind);
    out.member("dataRepresentation").writeBytes(dataRepresentation.view());
    out.write("publicKey", publicKey);
}

HostIdentityKeyMaterial HostIdentityKeyMaterial::fromJson(const olvista::JsonObjectReader& in) {
    return HostIdentityKeyMaterial{
        .kind = in.required<HostIdentityKeyKind>("kind"),
        .dataRepresentation = takeSecret(in.required<std::vector<std::uint8_t>>("dataRepresentation")),
        .publicKey = in.required<std::vector<std::uint8_t>>("publicKey"),
    };
}

}  // namespace kestrand
