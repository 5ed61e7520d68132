#pragma once

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "kestrand/quic-service/HostPeerSession.hpp"
#include "kestrand/quic-session/QUICSessionConnection.hpp"
#include "kestrand/quic-transport/QUICNativeConnectionState.hpp"
#include "platform/network/NetPath.hpp"

namespace kestrand {

// The host's peer session over a real session connection: the grant's configuration prepared
// for the connection's session exporter (the host handshake, with the client's pairing secret
// pinned as it is when the session starts), the session connection bound to the native connection
// it runs on (authority, failures, outbound streams, datagrams) with the real transfer and media
// channels, and the native connection's inbound stream handlers forwarding to it. The handlers
// hold the session weakly, so the native connection never keeps it alive.
class HostQUICPeerSession final : public HostPeerSession {
public:
    // What every session of a run is built with beyond its grant's configuration.
    struct Offer {
        explicit Offer(asio::any_io_executor executor) : executor(std::move(executor)) {}
        asio::any_io_executor executor;
        // The channel factories; the real transfer and media connections by default.
        QUICSessionTransferChannel::Factory makeTransferChannel;
        QUICSessionMediaChannel::Factory makeMediaChannel;
    };

    using Factory = std::function<std::shared_ptr<HostPeerSession>(HostPeerSessionSetup)>;
    using TransportFailure = std::function<std::optional<QUICInteractiveConnectionError>()>;

    // Throws QUICHandshakeStateError(credentialUnavailable) when the client has no 32-byte secret
    // or it changes while the handshake is built, and what the handshake refuses.
    static std::shared_ptr<HostQUICPeerSession> make(const Offer& offer, HostPeerSessionSetup setup);
    static Factory factory(Offer offer);

    // The session connection's authority on its native connection: the grant's admission stands
    // and the connection has recorded no terminal error.
    static std::function<bool()> authorityOn(std::function<bool()> admissionIsCurrent,
                                             std::shared_ptr<QUICNativeConnectionState> state);
    // Why the session's transport failed: `cancelled` once the admission is gone, otherwise the
    // connection's own terminal error (a lost path stays a lost path), or none while it has none.
    static TransportFailure transportFailureOn(std::function<bool()> admissionIsCurrent,
                                               std::shared_ptr<QUICNativeConnectionState> state);

    asio::awaitable<void> run() override;
    asio::awaitable<void> sendClose(olvista::Termination termination) override;

    const std::shared_ptr<QUICSessionConnection>& connection() const { return connection_; }
    // The network path of the session's interactive stream now, if known.
    std::optional<platform::NetPath> currentPath() const;

private:
    HostQUICPeerSession() = default;

    std::shared_ptr<QUICSessionConnection> connection_;
    std::shared_ptr<SessionByteTransport> interactive_;
};

}  // namespace kestrand
