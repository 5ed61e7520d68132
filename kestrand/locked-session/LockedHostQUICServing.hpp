#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrand/locked-session/AuthenticatedQUICSessionTransport.hpp"
#include "olvista/core/Termination.hpp"
#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICControlMessage.hpp"

namespace kestrand {

// The direct QUIC service as the network service runs it: start, stop, the advertisement, identity
// renewal and revocation of grants. The network service reaches it only through this interface.
class LockedHostQUICServing {
public:
    // What the QUIC service reports back, each on the network service's executor.
    struct Callbacks {
        std::function<asio::awaitable<void>(olvista::UUID, AuthenticatedQUICSessionTransport)>
            onAuthenticated;
        std::function<asio::awaitable<void>(olvista::UUID, olvista::QUICControlMessage)> onControl;
        std::function<asio::awaitable<void>(olvista::UUID)> onClose;
        std::function<void(olvista::UUID)> onPeerToPeerViolation;
        // The names of the infrastructure interfaces the listener keeps off.
        std::function<void(std::vector<std::string>)> onPeerToPeerOnlySnapshot;
        std::function<void(std::string)> onFailure;
    };

    virtual ~LockedHostQUICServing() = default;

    virtual asio::awaitable<void> start() = 0;
    virtual asio::awaitable<void> stop() = 0;
    virtual void setAdvertisesService(bool advertises) = 0;
    virtual void updateAdvertisement() = 0;
    virtual void renewIdentityIfNeeded() = 0;
    virtual std::optional<std::uint16_t> directPort() const = 0;
    // Whether a session service exists to revoke grants on.
    virtual bool hasSessionService() const = 0;
    virtual asio::awaitable<void> revoke(std::set<std::string> clientIdentifiers,
                                         olvista::Termination termination) = 0;
};

// The session control gate shared by the network service and its QUIC service: moving it to a new
// generation makes every older session transport stale at once.
class LockedHostSessionControlGate {
public:
    virtual ~LockedHostSessionControlGate() = default;
    virtual std::uint64_t generation() const = 0;
    virtual bool hasReservation() const = 0;
    virtual std::uint64_t invalidateAll() = 0;
};

}  // namespace kestrand
