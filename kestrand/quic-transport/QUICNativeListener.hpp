#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "olvista/core/ProtocolClock.hpp"
#include "platform/quic/QuicListener.hpp"
#include "platform/quic/TlsIdentity.hpp"

namespace kestrand {

class QUICNativeConnection;

// Runs one direct listener: QUIC options with the host's identity, the interface restrictions, the
// port reported when ready, and each accepted connection served within a capacity of four (see
// QUICNativeSlotArbiter): the handler runs once the connection's handshake is done and it holds a
// slot, and the end is reported for every connection whose handler ran.
struct QUICNativeListenerParameters {
    std::function<void(std::optional<std::uint16_t>)> port;
    std::function<asio::awaitable<void>(std::shared_ptr<QUICNativeConnection>)> handler;
    std::function<asio::awaitable<void>(std::shared_ptr<QUICNativeConnection>)> connectionEnded;
    // The owner's connection-attempt limiter, by source address: asked before a connection's
    // handshake begins (a source it refuses gets no handshake). Empty: every source may try.
    std::function<bool(const std::string&)> sourceAllowed;
    std::shared_ptr<const platform::TlsIdentity> identity;
    std::optional<platform::NetInterface> requiredInterface;
    bool peerToPeerIncluded = false;
    std::vector<platform::NetInterface> prohibitedInterfaces;
    bool wifiOnly = false;
    olvista::ProtocolClock clock = olvista::ProtocolClock::continuous();
    std::function<bool()> isCurrent;
    std::function<bool(const platform::NetPath&)> pathPolicy;
    // Where the listener binds (the dual-stack any-address when empty) and its interface table.
    std::optional<std::string> localAddress;
    std::shared_ptr<platform::InterfaceTable> interfaces;
    // Set while the listener runs, so its owner can stop it.
    std::function<void(std::shared_ptr<platform::QuicListener>)> onListener;
};

asio::awaitable<void> runQUICNativeListener(QUICNativeListenerParameters parameters);

}  // namespace kestrand
