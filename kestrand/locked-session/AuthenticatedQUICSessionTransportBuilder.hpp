#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>

#include "kestrand/locked-session/AuthenticatedQUICSessionTransport.hpp"
#include "kestrand/locked-session/LockedHostQUICServing.hpp"
#include "kestrand/quic-media/QUICMediaConnection.hpp"
#include "kestrand/quic-service/HostSessionControlGate.hpp"
#include "kestrand/quic-session/QUICSessionConnection.hpp"
#include "kestrand/quic-transport/QUICProbeSessionLifetime.hpp"

namespace kestrand {

// Builds the session transport over an authenticated session connection, as the QUIC service
// does when the connection reports authentication: the authority is the connection's lifetime,
// the QUIC service's lifetime and the control gate at the session's generation, all read under
// their own locks, one after the other. Throws `invalidConfiguration` when the connection has no
// capabilities yet or any of those is no longer current.
struct AuthenticatedQUICSessionTransportBuilder {
    asio::any_io_executor executor;
    std::shared_ptr<QUICSessionConnection> connection;
    std::uint64_t generation = 0;
    std::shared_ptr<QUICProbeSessionLifetime> serviceLifetime;
    std::shared_ptr<HostSessionControlGate> controlGate;
    std::shared_ptr<QUICMediaConnection> mediaConnection;
    std::shared_ptr<AuthenticatedQUICTransferPort> transferAdapter;

    AuthenticatedQUICSessionTransport build() const;

    // The network service's view of the QUIC service's control gate.
    static std::shared_ptr<LockedHostSessionControlGate> gatePort(
        std::shared_ptr<HostSessionControlGate> gate);
};

}  // namespace kestrand
