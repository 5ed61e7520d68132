#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kestrand/quic-session/QUICMediaDatagramTransport.hpp"

namespace kestrand {

class QUICNativeConnection;

// How many datagrams from the peer a host transport read and dropped.
struct QUICInboundDatagramCount {
    std::atomic<std::uint64_t> discarded{0};
};

// The datagram service of a native host connection. The host takes no media datagrams: once the
// flow is prepared, everything the client sends is read and dropped as it arrives, so a client
// cannot make the host hold its datagrams. The reader stops when the connection ends or when the
// last copy of the returned closures is gone.
QUICMediaDatagramTransport makeNativeMediaDatagramTransport(
    std::shared_ptr<QUICNativeConnection> connection,
    std::shared_ptr<QUICInboundDatagramCount> inbound = std::make_shared<QUICInboundDatagramCount>());

}  // namespace kestrand
