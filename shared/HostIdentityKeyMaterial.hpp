#pragma once

#include <cstdint>
#include <vector>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/messages/RawValueNames.hpp"
#include "platform/crypto/P256SigningKey.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace kestrand {

enum class HostIdentityKeyKind : std::uint8_t {
    secureEnclave,  // an opaque, machine-bound key handle; no such hardware here, so it never loads
    software,       // the raw 32-byte private scalar
};

// The host's identity signing key as the desktop application delivers it in the provision.
struct HostIdentityKeyMaterial {
    HostIdentityKeyKind kind = HostIdentityKeyKind::software;
    platform::SecureBytes dataRepresentation;
    std::vector<std::uint8_t> publicKey;  // X9.63 uncompressed, 65 bytes

    HostIdentityKeyMaterial copy() const { return {kind, dataRepresentation.copy(), publicKey}; }

    // Loads the private key as its kind says. A key that cannot be loaded throws the crypto
    // layer's invalidKey error (Secure Enclave material always does: there is none here).
    platform::P256SigningKey loadKey() const;

    // Loads the key and checks that its public half is `publicKey`; a mismatch throws
    // HostIdentityKeyStore::StoreError invalidStoredIdentity.
    void validateKeyPair() const;

    bool operator==(const HostIdentityKeyMaterial&) const = default;

    void toJson(olvista::JsonObjectWriter& out) const;
    static HostIdentityKeyMaterial fromJson(const olvista::JsonObjectReader& in);
};

}  // namespace kestrand

template <>
struct olvista::RawValueNames<kestrand::HostIdentityKeyKind> {
    static constexpr std::array<std::string_view, 2> names{"secureEnclave", "software"};
};
