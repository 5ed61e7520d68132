#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kestrand/quic-transfers/QUICFeatureTransferAdapter.hpp"
#include "olvista/messages/ControlMessage.hpp"
#include "olvista/quic-session/QUICControlMessage.hpp"

namespace kestrand {

// What the session transport uses of a session's feature transfer adapter: outbound feature
// messages become transfer operations, inbound transfer messages are consumed, and it closes with
// the session. The production form forwards to a `QUICFeatureTransferAdapter`; tests put a fake in
// its place.
class AuthenticatedQUICTransferPort {
public:
    using SendImplementation =
        std::function<asio::awaitable<void>(std::vector<olvista::ControlMessage>, bool waitsForCompletion)>;

    virtual ~AuthenticatedQUICTransferPort() = default;

    virtual asio::awaitable<void> send(olvista::ControlMessage message, std::uint64_t generation,
                                       SendImplementation sendImplementation, bool waitsForCompletion) = 0;
    // None when the adapter consumed the message, else the control message to dispatch.
    virtual asio::awaitable<std::optional<olvista::ControlMessage>> receive(
        olvista::QUICControlMessage message, std::uint64_t generation) = 0;
    virtual asio::awaitable<void> close() = 0;

    // The port over a session's feature transfer adapter.
    static std::shared_ptr<AuthenticatedQUICTransferPort> over(
        std::shared_ptr<QUICFeatureTransferAdapter> adapter);
};

}  // namespace kestrand
