#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// What a nearby pairing needs to know about the offer it answers: which invitation (or sync record)
// it is, which host must prove itself, and the secret that salts the channel key. Made from an
// invitation or from a pairing sync record; never written out.
struct PairingSessionDescriptor {
    std::string invitationIdentifier;
    std::string hostIdentifier;
    std::vector<std::uint8_t> hostPublicKey;  // P-256, X9.63 uncompressed
    platform::SecureBytes bootstrapKey;

    PairingSessionDescriptor copy() const {
        return PairingSessionDescriptor{invitationIdentifier, hostIdentifier, hostPublicKey,
                                        bootstrapKey.copy()};
    }

    bool operator==(const PairingSessionDescriptor&) const = default;
};

}  // namespace olvista
