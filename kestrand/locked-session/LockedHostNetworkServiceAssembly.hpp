#pragma once

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>

#include "kestrand/daemon/LockedHostNetworkService.hpp"
#include "olvista/core/ProtocolClock.hpp"

namespace platform {
class QuicListener;
}

namespace kestrand {

// The network service as the host's program runs it: the direct QUIC service with the stored QUIC
// identity, DNS-SD over Avahi, the interface snapshot and path monitor of Peer-to-Peer Only, and a
// fresh control gate per service. Its peer sessions are the QUIC service's own session
// connections, handed to the network service once authenticated.
struct LockedHostNetworkServiceAssembly {
    static LockedHostNetworkServiceFactory factory(asio::any_io_executor executor);
    // The same with the clock the client sessions' liveness and close deadline run on (tests drive
    // these with a manual clock; the QUIC service keeps its own).
    static LockedHostNetworkServiceFactory factory(asio::any_io_executor executor,
                                                   olvista::ProtocolClock sessionClock);
    // The same, telling `onListener` of every direct listener the QUIC service runs (a rig reads
    // what each counted).
    static LockedHostNetworkServiceFactory factory(
        asio::any_io_executor executor, olvista::ProtocolClock sessionClock,
        std::function<void(std::shared_ptr<platform::QuicListener>)> onListener);
};

}  // namespace kestrand
