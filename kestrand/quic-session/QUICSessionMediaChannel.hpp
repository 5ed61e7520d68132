#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrand/quic-session/QUICMediaDatagramTransport.hpp"
#include "kestrand/quic-transport/QUICChannelIdentityRegistry.hpp"
#include "kestrand/quic-transport/QUICTransferStreamTransport.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "olvista/framed/AuthenticatedSessionCapabilities.hpp"
#include "olvista/quic-session/QUICControlMessage.hpp"
#include "olvista/quic-session/QUICReliableChannelRegistry.hpp"
#include "olvista/quic-session/QUICStreamHeader.hpp"

namespace kestrand {

// What a session needs of its media connection: to hand it the media streams the peer opens and to
// close it once at teardown. The media connection is built by a factory the session's owner
// supplies, from the parameters the session prepares.
class QUICSessionMediaChannel {
public:
    struct Parameters {
        // The session's executor; the media connection runs on it.
        asio::any_io_executor executor;
        std::uint64_t generation = 0;
        olvista::QUICStreamOpener localRole = olvista::QUICStreamOpener::host;
        olvista::QUICReliableChannelRegistry registry;
        std::shared_ptr<QUICChannelIdentityRegistry> channelIdentities;
        olvista::AuthenticatedSessionCapabilities capabilities;
        bool usesVideoDatagrams = false;
        bool usesAudioDatagrams = false;
        // The session's datagram service, present when either kind of datagram is used.
        std::optional<QUICMediaDatagramTransport> datagramTransport;
        olvista::ProtocolClock clock = olvista::ProtocolClock::continuous();
        std::function<bool()> isCurrent;
        std::function<asio::awaitable<void>(olvista::QUICControlMessage)> sendControl;
        // Ends the session with the media connection's failure.
        std::function<asio::awaitable<void>(std::exception_ptr)> onFailure;
        std::function<asio::awaitable<QUICTransferStream>(olvista::QUICStreamHeader)> openStream;
    };
    using Factory = std::function<std::shared_ptr<QUICSessionMediaChannel>(Parameters)>;

    virtual ~QUICSessionMediaChannel() = default;
    virtual asio::awaitable<void> acceptStream(olvista::QUICStreamHeader header,
                                               QUICTransferStream stream) = 0;
    // Closes once; never fails.
    virtual asio::awaitable<void> close() = 0;
};

}  // namespace kestrand
