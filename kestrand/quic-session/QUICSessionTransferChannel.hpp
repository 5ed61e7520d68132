#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestrand/quic-transport/QUICChannelIdentityRegistry.hpp"
#include "kestrand/quic-transport/QUICTransferStreamTransport.hpp"
#include "olvista/quic-session/QUICControlMessage.hpp"
#include "olvista/quic-session/QUICReliableChannelRegistry.hpp"
#include "olvista/quic-session/QUICStreamHeader.hpp"
#include "olvista/quic-session/QUICTransferAuthorizationState.hpp"

namespace kestrand {

// What a session needs of its transfer connection: to hand it the transfer streams the peer opens
// and to close it once at teardown. The transfer connection itself is built by a factory the
// session's owner supplies, from the parameters the session prepares.
class QUICSessionTransferChannel {
public:
    struct Parameters {
        // The session's executor; the transfer connection runs on it.
        asio::any_io_executor executor;
        std::uint64_t generation = 0;
        olvista::QUICStreamOpener localRole = olvista::QUICStreamOpener::host;
        olvista::QUICReliableChannelRegistry registry;
        std::shared_ptr<QUICChannelIdentityRegistry> channelIdentities;
        olvista::QUICTransferAuthorizationState authorization;
        std::vector<std::string> selectedFeatures;
        // The session's currency test: lifetime, authority, credential and path.
        std::function<bool()> isCurrent;
        // Sends one message through the session; fails with closed once the session is gone.
        std::function<asio::awaitable<void>(olvista::QUICControlMessage)> sendControl;
        std::function<asio::awaitable<QUICTransferStream>(olvista::QUICStreamHeader)> openStream;
    };
    using Factory = std::function<std::shared_ptr<QUICSessionTransferChannel>(Parameters)>;

    virtual ~QUICSessionTransferChannel() = default;
    virtual asio::awaitable<void> acceptInboundStream(QUICTransferStream stream,
                                                      olvista::QUICStreamHeader header) = 0;
    // Closes once; never fails.
    virtual asio::awaitable<void> close() = 0;
};

}  // namespace kestrand
