#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "olvista/core/Date.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "olvista/framed/PairingSessionDescriptor.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// A long-lived, host-signed record that stands in for an invitation: its secret is the bootstrap
// key of later nearby pairings with the host, and a digest of the secret ("psi_...") names them.
// It has no expiry. The host hands it over sealed inside a completed pairing.
struct PairingSyncRecord {
    static constexpr std::uint8_t currentVersion = 1;

    std::uint8_t version = currentVersion;
    std::string hostName;
    std::string hostIdentifier;               // "bh1_" form, derived from hostPublicKey
    std::vector<std::uint8_t> hostPublicKey;  // P-256, X9.63 uncompressed (65 bytes)
    platform::SecureBytes secret;             // 32 bytes
    Date issuedAt;
    std::vector<std::uint8_t> signature;  // DER ECDSA over signingPayload()

    PairingSyncRecord copy() const;

    // The bytes the host signs: the record label, 0x00, the version byte, the four length-prefixed
    // fields and the issue time as whole milliseconds since 1970 (8 bytes, big-endian, no length).
    platform::SecureBytes signingPayload() const;
    static platform::SecureBytes signingPayload(std::uint8_t version, std::string_view hostName,
                                                std::string_view hostIdentifier,
                                                std::span<const std::uint8_t> hostPublicKey,
                                                std::span<const std::uint8_t> secret, Date issuedAt);

    // Every limit, an issue time after 1970, the host identifier against the key and the signature.
    bool isValid() const;

    // "psi_" and the unpadded base64url of SHA-256 over the sync invitation label, 0x00 and the
    // secret: 47 characters for any secret.
    static std::string invitationIdentifier(std::span<const std::uint8_t> secret);
    std::string invitationIdentifier() const { return invitationIdentifier(secret.view()); }

    PairingSessionDescriptor sessionDescriptor() const;

    // All seven members; reading checks only the shape.
    void toJson(JsonObjectWriter& out) const;
    static PairingSyncRecord fromJson(const JsonObjectReader& in);

    bool operator==(const PairingSyncRecord&) const = default;
};

}  // namespace olvista
