#pragma once

#include <string>
#include <vector>

#include "olvista/core/ProtocolVersion.hpp"

namespace olvista {

// Who one side of a framed handshake says it is: a host's display name and "bh1_" identifier, or
// a client's name and "bc1_" identifier, with the versions it speaks. Checked where it is used.
struct HandshakeIdentity {
    std::string name;
    std::string identifier;
    std::vector<ProtocolVersion> supportedVersions;

    bool operator==(const HandshakeIdentity&) const = default;
};

}  // namespace olvista
