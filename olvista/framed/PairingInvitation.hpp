#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "olvista/core/Date.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "olvista/framed/PairingInvitationError.hpp"
#include "olvista/framed/PairingSessionDescriptor.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// A short-lived, host-signed offer to pair: it names the host and carries the bootstrap key that
// both sides of the nearby pairing mix into their channel. It reaches the client as one line of
// text, "BRIVONPAIR1." and the base64url of its JSON. Issuing one is the host application's job;
// this type codes and checks it.
struct PairingInvitation {
    static constexpr std::string_view textPrefix = "BRIVONPAIR1.";
    static constexpr double maximumLifetime = 120;              // seconds from issuedAt to expiresAt
    static constexpr double maximumClockSkew = 300;             // seconds of allowance when decoding
    static constexpr std::size_t maximumEncodedLength = 8'192;  // UTF-8 bytes of text

    std::string invitationIdentifier;  // issued as "pi_..."
    std::string hostName;
    std::string hostIdentifier;               // "bh1_" form, derived from hostPublicKey
    std::vector<std::uint8_t> hostPublicKey;  // P-256, X9.63 uncompressed (65 bytes)
    platform::SecureBytes bootstrapKey;       // 32 bytes
    Date issuedAt;
    Date expiresAt;
    std::vector<std::uint8_t> signature;  // DER ECDSA over signingPayload()

    PairingInvitation copy() const;

    // The bytes the host signs: the record label, 0x00, the five length-prefixed fields, then both
    // times as whole milliseconds since 1970 (8 bytes each, big-endian, no length).
    platform::SecureBytes signingPayload() const;
    static platform::SecureBytes signingPayload(std::string_view invitationIdentifier,
                                                std::string_view hostName, std::string_view hostIdentifier,
                                                std::span<const std::uint8_t> hostPublicKey,
                                                std::span<const std::uint8_t> bootstrapKey, Date issuedAt,
                                                Date expiresAt);

    // Every limit, the lifetime window around `now` widened by the allowance, the host identifier
    // against the key and the signature; false at the first check that fails.
    bool validate(Date now, double clockSkewAllowance) const;

    // "BRIVONPAIR1." and the unpadded base64url of the sorted JSON. Throws EncodingError for a
    // time that is not finite.
    std::string encodedString() const;

    // Reads and validates the text form against the current wall-clock time. Malformed text is
    // invalidEncoding; a record that fails validation is expired when the clock has reached
    // expiresAt, else invalidSignature.
    static PairingInvitation decode(std::string_view text);
    // The same with the clock given; `now` is read once to validate and once more to pick the error.
    static PairingInvitation decode(std::string_view text, const std::function<Date()>& now);

    PairingSessionDescriptor sessionDescriptor() const;

    // All eight members, sorted by key; reading checks only the shape.
    void toJson(JsonObjectWriter& out) const;
    static PairingInvitation fromJson(const JsonObjectReader& in);

    bool operator==(const PairingInvitation&) const = default;
};

}  // namespace olvista
