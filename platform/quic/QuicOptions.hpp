#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/network/NetPath.hpp"

namespace platform {

class TlsIdentity;
class InterfaceTable;

// The transport parameters and connection settings of one QUIC endpoint.
struct QuicOptions {
    std::vector<std::string> alpn;
    std::uint64_t initialMaxBidirectionalStreams = 0;
    std::uint64_t initialMaxUnidirectionalStreams = 0;
    std::uint64_t initialMaxData = 0;
    std::uint64_t initialMaxStreamDataBidirectionalLocal = 0;
    std::uint64_t initialMaxStreamDataBidirectionalRemote = 0;
    std::uint64_t initialMaxStreamDataUnidirectional = 0;
    std::uint64_t maxDatagramFrameSize = 0;
    // An unbounded idle time would let a vanished peer hold its connection for ever, so the
    // platform applies 30 s when the caller sets none.
    std::optional<std::chrono::milliseconds> idleTimeout;
    std::optional<std::chrono::milliseconds> keepAlive;
    std::chrono::milliseconds handshakeTimeout{10'000};

    static constexpr std::chrono::milliseconds defaultIdleTimeout{30'000};
};

// Which interfaces a listener accepts packets on.
struct InterfaceRestrictions {
    std::set<InterfaceType> prohibitedInterfaceTypes;
    bool peerToPeerIncluded = false;
    std::vector<NetInterface> prohibitedInterfaces;
    std::optional<NetInterface> requiredInterface;

    // Whether a packet that arrived on `arrival` may be accepted.
    bool admits(const NetInterface& arrival) const {
        if (prohibitedInterfaceTypes.contains(arrival.type)) {
            return false;
        }
        if (!peerToPeerIncluded && isPeerToPeerInterfaceName(arrival.name)) {
            return false;
        }
        for (const auto& prohibited : prohibitedInterfaces) {
            if (prohibited.index == arrival.index || prohibited.name == arrival.name) {
                return false;
            }
        }
        return !requiredInterface || requiredInterface->index == arrival.index;
    }
    bool isUnrestricted() const {
        return prohibitedInterfaceTypes.empty() && peerToPeerIncluded && prohibitedInterfaces.empty() &&
               !requiredInterface;
    }
};

// When a listener makes a new client prove its address with a Retry before the client gets any
// state: never; while the listener already holds a connection (so an idle host answers at once and
// a busy one cannot be filled by senders that never see its answers); or always.
enum class AddressValidation { never, whenBusy, always };

// How a listener turns away a connection its handler let go of unstarted: with CONNECTION_CLOSE
// (CONNECTION_REFUSED), so that its client ends the attempt at once, or without a word, so that the
// Initial its client sends again on its probe timeout (with the same Retry token) competes again.
enum class TurnAway { withClose, silently };

struct ListenerParameters {
    QuicOptions quic;
    std::shared_ptr<const TlsIdentity> identity;
    InterfaceRestrictions restrictions;
    // Where interfaces are looked up for the restrictions; a fresh table when empty.
    std::shared_ptr<InterfaceTable> interfaces;
    std::uint16_t localPort = 0;
    // Connections (started or waiting to be) held at once; 0 for no limit. One more is refused.
    std::size_t maximumConnections = 0;
    // The local address to bind; the IPv6 any-address (dual stack) when empty.
    std::optional<std::string> localAddress;
    AddressValidation addressValidation = AddressValidation::never;
    TurnAway turnAway = TurnAway::withClose;
};

struct ClientParameters {
    QuicOptions quic;
    // Decides whether the server's leaf certificate (DER) is the expected one. Required: a client
    // that trusts any certificate would talk to anyone.
    std::function<bool(std::span<const std::uint8_t> certificateDer)> verifyPeer;
    std::optional<std::string> serverName;
    // The local address to send from (a specific loopback address, say); the any-address of the
    // remote's family when empty.
    std::optional<std::string> localAddress;
};

// A verifier that accepts exactly the certificate with this SHA-256 digest.
std::function<bool(std::span<const std::uint8_t>)> pinCertificateSha256(std::array<std::uint8_t, 32> digest);

}  // namespace platform
