#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "olvista/core/Date.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// The record a host issues to a client when the two pair, signed with the host's identity key. The
// host accepts a client only through a credential that passes `isValid`; decoding checks nothing
// beyond the shape, so a credential read from outside must be checked before use.
struct PairingCredential {
    static constexpr std::uint8_t currentVersion = 1;

    std::uint8_t version = currentVersion;
    std::string hostName;
    std::string hostIdentifier;               // "bh1_" form, derived from hostPublicKey
    std::vector<std::uint8_t> hostPublicKey;  // P-256, X9.63 uncompressed (65 bytes)
    std::string clientName;
    std::string clientIdentifier;  // "bc1_" form
    platform::SecureBytes sharedSecret;
    Date issuedAt;
    std::vector<std::uint8_t> signature;  // DER ECDSA over signingPayload()

    PairingCredential copy() const;

    // The bytes the host signs: the record label, 0x00, the version byte, the six length-prefixed
    // fields and the issue time in whole milliseconds since 1970 (big-endian, 8 bytes).
    // Holds the shared secret, so it is secret itself.
    platform::SecureBytes signingPayload() const;
    static platform::SecureBytes signingPayload(std::uint8_t version, std::string_view hostName,
                                                std::string_view hostIdentifier,
                                                std::span<const std::uint8_t> hostPublicKey,
                                                std::string_view clientName,
                                                std::string_view clientIdentifier,
                                                std::span<const std::uint8_t> sharedSecret, Date issuedAt);

    // Every field within its bounds, the identifiers well-formed, the host identifier derived from
    // the key and the signature made by it. There is no expiry.
    bool isValid() const;

    // An object of the nine fields, all required; byte strings as padded standard Base64 and the
    // issue time as seconds since 2001. Decoding checks only the shape; unknown members are ignored.
    void toJson(JsonObjectWriter& out) const;
    static PairingCredential fromJson(const JsonObjectReader& in);

    bool operator==(const PairingCredential&) const = default;
};

}  // namespace olvista
