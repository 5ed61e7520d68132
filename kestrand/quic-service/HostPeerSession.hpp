#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestrand/quic-session/QUICInteractiveConnectionError.hpp"
#include "kestrand/quic-transport/QUICNativeConnection.hpp"
#include "kestrand/quic-transport/QUICNativeHostSessionConfiguration.hpp"
#include "kestrand/quic-transport/SessionByteTransport.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "olvista/core/Termination.hpp"
#include "olvista/core/UUID.hpp"
#include "olvista/framed/AuthenticatedSessionCapabilities.hpp"
#include "olvista/quic-session/QUICClientHello.hpp"
#include "olvista/quic-session/QUICControlMessage.hpp"
#include "platform/crypto/SecureBytes.hpp"
#include "platform/network/NetPath.hpp"

namespace kestrand {

// The session that runs on a granted connection's interactive stream, as the session service
// sees it: it runs until the session ends and can send the session's close. The session layer
// provides it; the service only supplies the callbacks below and runs it.
class HostPeerSession {
public:
    virtual ~HostPeerSession() = default;
    virtual asio::awaitable<void> run() = 0;
    // Sends the close control message (end of session) carrying `termination`.
    virtual asio::awaitable<void> sendClose(olvista::Termination termination) = 0;
};

// What the session learns once the client is authenticated (its negotiated capabilities).
struct HostPeerAuthentication {
    std::string clientIdentifier;
    std::string hostIdentifier;
    bool selectsAudioCodec = false;
    // The negotiated capabilities themselves, when the session layer has them.
    std::optional<olvista::AuthenticatedSessionCapabilities> capabilities;
};

// Everything the session layer needs to build the session of one arrival.
struct HostPeerSessionSetup {
    olvista::UUID sessionIdentifier;
    std::uint64_t generation = 0;  // the grant's session generation
    std::shared_ptr<SessionByteTransport> interactive;
    // The arrival's connection and its session exporter, to which the session's handshake is bound.
    std::shared_ptr<QUICNativeConnection> connection;
    std::shared_ptr<const platform::SecureBytes> exporter;
    // The grant's host session configuration: whom the session is for and what the host offers.
    std::optional<QUICNativeHostSessionConfiguration> configuration;
    olvista::ProtocolClock clock = olvista::ProtocolClock::continuous();
    // The grant's admission still stands. The credential has its own test (the session's prepared
    // handshake pins it): a session whose client was unpaired keeps this authority for the close
    // that tells the client so.
    std::function<bool()> admissionIsCurrent;
    std::function<bool(const std::optional<platform::NetPath>&)> pathPolicy;
    std::function<asio::awaitable<bool>(olvista::QUICClientHello)> onHostAdmission;
    std::function<asio::awaitable<void>(std::shared_ptr<HostPeerSession>, HostPeerAuthentication)>
        onAuthenticated;
    std::function<asio::awaitable<void>(olvista::QUICControlMessage)> onControl;
    std::function<asio::awaitable<void>(QUICInteractiveConnectionError::Code)> onClose;
};

}  // namespace kestrand
