#pragma once

#include <string>

#include "olvista/core/ProtocolVersion.hpp"
#include "olvista/core/Termination.hpp"
#include "olvista/messages/ControlMessage.hpp"

namespace olvista {

// The ends both sides of the framed session handshake reach.

// What the session runs with once both sides are proven.
struct SessionHandshakeAuthenticated {
    ProtocolVersion version;
    control_message::VideoCodec selectedCodec;
    bool operator==(const SessionHandshakeAuthenticated&) const = default;
};

struct SessionHandshakeFailed {
    std::string reason;
    bool operator==(const SessionHandshakeFailed&) const = default;

    // The failure a close from the peer leaves: its diagnostic, or "connection closed" without one.
    static SessionHandshakeFailed closedBy(const Termination& termination);
};

}  // namespace olvista
