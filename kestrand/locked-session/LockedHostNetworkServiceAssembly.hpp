#pragma once

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>

#include "kestrand/daemon/LockedHostNetworkService.hpp"
#include "kestrand/quic-service/HostPeerSession.hpp"

namespace kestrand {

// The network service as the host's program runs it: the direct QUIC service with the stored QUIC
// identity, DNS-SD over Avahi, the interface snapshot and path monitor of Peer-to-Peer Only, and a
// fresh control gate per service. `makePeerSession` is the session layer's part (the sessions it
// builds hand on their transport through `AuthenticatedHostPeerSession`).
struct LockedHostNetworkServiceAssembly {
    using PeerSessionFactory = std::function<std::shared_ptr<HostPeerSession>(HostPeerSessionSetup)>;

    static LockedHostNetworkServiceFactory factory(asio::any_io_executor executor,
                                                   PeerSessionFactory makePeerSession);
};

}  // namespace kestrand
