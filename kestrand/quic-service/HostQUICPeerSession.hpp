#pragma once

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestrand/quic-service/HostPeerSession.hpp"
#include "kestrand/quic-session/QUICSessionConnection.hpp"
#include "olvista/quic-session/QUICHostHandshake.hpp"
#include "olvista/quic-session/QUICTransportBinding.hpp"

namespace kestrand {

// The host's peer session over a real session connection: the host handshake pinned to the
// client's pairing secret as it is when the session starts, the session connection bound to the
// native connection it runs on (authority, failures, outbound streams, datagrams) with the real
// transfer and media channels, and the native connection's inbound stream handlers forwarding to
// it. The handlers hold the session weakly, so the native connection never keeps it alive.
class HostQUICPeerSession final : public HostPeerSession {
public:
    // What the host offers every session of a run.
    struct Offer {
        Offer(asio::any_io_executor executor, olvista::QUICTransportBinding binding)
            : executor(std::move(executor)), binding(std::move(binding)) {}
        asio::any_io_executor executor;
        olvista::QUICTransportBinding binding;
        std::vector<olvista::control_message::VideoCodec> videoCodecs;
        std::vector<olvista::SystemAudioCodec> audioCodecs;
        std::vector<std::string> supportedFeatures;
        olvista::QUICHostHandshake::IdentitySigner identitySigner;
        olvista::QUICHostHandshake::HostNonceGenerator hostNonceGenerator = makeHostNonce;
        // The channel factories; the real transfer and media connections by default.
        QUICSessionTransferChannel::Factory makeTransferChannel;
        QUICSessionMediaChannel::Factory makeMediaChannel;
    };

    using Factory = std::function<std::shared_ptr<HostPeerSession>(HostPeerSessionSetup)>;

    // Throws QUICHandshakeStateError(credentialUnavailable) when the client has no 32-byte secret
    // or it changes while the handshake is built, and what the handshake refuses.
    static std::shared_ptr<HostQUICPeerSession> make(const Offer& offer, HostPeerSessionSetup setup);
    static Factory factory(Offer offer);
    static std::vector<std::uint8_t> makeHostNonce();
    // The host always offers both datagram features, once each, in canonical order.
    static std::vector<std::string> offeredFeatures(const std::vector<std::string>& supported);

    asio::awaitable<void> run() override;
    asio::awaitable<void> sendClose(olvista::Termination termination) override;

    const std::shared_ptr<QUICSessionConnection>& connection() const { return connection_; }

private:
    HostQUICPeerSession() = default;

    std::shared_ptr<QUICSessionConnection> connection_;
};

}  // namespace kestrand
