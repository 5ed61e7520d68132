#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "kestrand/locked-session/AuthenticatedQUICSessionTransport.hpp"
#include "kestrand/locked-session/LockedHostQUICServing.hpp"
#include "kestrand/quic-media/QUICMediaConnection.hpp"
#include "kestrand/quic-service/HostSessionControlGate.hpp"
#include "kestrand/quic-session/QUICSessionConnection.hpp"

namespace kestrand {

// Builds the session transport over an authenticated session connection, as the QUIC service
// hands it over: the authority is the connection's lifetime and then the QUIC service's own test
// (its run is current and the control gate still holds the session's reservation); the session's
// feature transfer adapter and media connection, when it has them, are reached through their
// ports. Throws `invalidConfiguration` when the connection has no capabilities yet or the
// service's test is missing.
struct AuthenticatedQUICSessionTransportBuilder {
    asio::any_io_executor executor;
    std::shared_ptr<QUICSessionConnection> connection;
    std::uint64_t generation = 0;
    std::function<bool()> serviceAuthorityIsCurrent;
    std::shared_ptr<QUICMediaConnection> mediaConnection;
    std::shared_ptr<QUICFeatureTransferAdapter> transferAdapter;
    // The network path of the session's interactive stream; none known when absent.
    std::function<std::optional<platform::NetPath>()> currentPath;

    AuthenticatedQUICSessionTransport build() const;

    // The network service's view of the QUIC service's control gate.
    static std::shared_ptr<LockedHostSessionControlGate> gatePort(
        std::shared_ptr<HostSessionControlGate> gate);
};

}  // namespace kestrand
