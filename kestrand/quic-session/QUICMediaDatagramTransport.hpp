#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kestrand/quic-transport/PulledWindowDatagramAdmission.hpp"

namespace kestrand {

// The session's datagram service, shared by the media lanes. The session itself only prepares it
// and asks its size before it builds the media connection.
struct QUICMediaDatagramTransport {
    // Readies the connection's datagram flow.
    std::function<asio::awaitable<void>()> prepare;
    // The largest datagram the path takes now.
    std::function<asio::awaitable<std::int64_t>()> maximumDatagramByteCount;
    // Optional: registers one pulled-window sender with the outbound admission gate.
    std::function<std::unique_ptr<PulledWindowDatagramAdmission>()> registerPulledWindowSender;
    // Sends one datagram.
    std::function<asio::awaitable<void>(std::vector<std::uint8_t>)> send;
};

}  // namespace kestrand
