#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// What a host needs to authenticate one paired client once it has recognised its lookup
// identifier.
struct ClientLookupCredential {
    std::string clientIdentifier;
    platform::SecureBytes sharedSecret;

    ClientLookupCredential copy() const { return {clientIdentifier, sharedSecret.copy()}; }
    bool operator==(const ClientLookupCredential&) const = default;
};

// A client's name as only its paired host can compute it: "bl1_" + base64url of HMAC-SHA256, keyed
// with the pair's shared secret, over the labelled payload of the host identifier and then the
// client identifier. A client can present it without revealing which client it is to anyone else.
namespace ClientLookupIdentity {

// The inputs are not checked here; a secret of any length keys the HMAC.
std::string identifier(std::string_view clientIdentifier, std::string_view hostIdentifier,
                       std::span<const std::uint8_t> sharedSecret);

bool isValid(std::string_view identifier);

// The host's table from lookup identifier to credential. Entries with an invalid client identifier
// or a secret other than 32 bytes cannot belong to a pairing and are left out; the host
// identifier is used as given.
std::map<std::string, ClientLookupCredential> credentials(
    std::string_view hostIdentifier,
    const std::map<std::string, platform::SecureBytes>& secretsByClientIdentifier);

}  // namespace ClientLookupIdentity

}  // namespace olvista
