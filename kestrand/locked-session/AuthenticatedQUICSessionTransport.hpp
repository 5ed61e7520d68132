#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrand/locked-session/AuthenticatedQUICMediaPort.hpp"
#include "kestrand/locked-session/AuthenticatedQUICTransferPort.hpp"
#include "olvista/framed/AuthenticatedSessionCapabilities.hpp"
#include "olvista/messages/ControlMessage.hpp"
#include "olvista/messages/WireMessage.hpp"
#include "olvista/quic-session/QUICControlMessage.hpp"
#include "olvista/quic-session/QUICStreamOpener.hpp"
#include "platform/network/NetPath.hpp"

namespace kestrand {

// The application's handle on one authenticated QUIC session: checks that the session is still the
// current one, validates control messages against the negotiated features and their direction,
// and routes them to the session connection, the media connection or the transfer adapter. A small
// value; copies share the connections it refers to. Operations run in the caller's context.
struct AuthenticatedQUICSessionTransport {
    using SendImplementation = AuthenticatedQUICTransferPort::SendImplementation;

    // At most this many control messages go in one call.
    static constexpr std::size_t maximumControlMessagesPerSend = 64;

    olvista::AuthenticatedSessionCapabilities capabilities;
    std::uint64_t generation = 0;
    olvista::QUICStreamOpener localRole = olvista::QUICStreamOpener::host;
    std::function<bool()> authorityIsCurrent;
    SendImplementation sendImplementation;
    std::function<void()> cancelImplementation;
    // The network path of the session's interactive stream now, if known.
    std::function<std::optional<platform::NetPath>()> currentPathImplementation;
    std::shared_ptr<AuthenticatedQUICTransferPort> transferAdapter;
    std::shared_ptr<AuthenticatedQUICMediaPort> mediaConnection;
    // Tells the session connection that the session is ending (optional).
    std::function<void()> closingImplementation;

    // Builds the transport after checking what it relies on; throws `invalidConfiguration` unless
    // the session is a QUIC session of this protocol version with a non-zero generation and every
    // authority (session connection, QUIC service, control gate at that generation) is current.
    static AuthenticatedQUICSessionTransport make(AuthenticatedQUICSessionTransport parts,
                                                  bool authorityIsCurrentNow);

    asio::awaitable<void> send(olvista::WireMessage message, std::uint64_t generation,
                               bool waitsForCompletion) const;
    asio::awaitable<void> sendControlMessages(std::vector<olvista::ControlMessage> messages,
                                              std::uint64_t generation, bool waitsForCompletion) const;
    // The control message to dispatch, or none when the media connection or the adapter took it.
    asio::awaitable<std::optional<olvista::ControlMessage>> receive(olvista::QUICControlMessage message,
                                                                    std::uint64_t generation) const;
    // The validated control message of an inbound message (generation, authority and the caller's
    // cancellation checked; `caller` is its coroutine's asio::this_coro::cancellation_state).
    olvista::ControlMessage inboundControlMessage(const olvista::QUICControlMessage& message,
                                                  std::uint64_t generation,
                                                  const asio::cancellation_state& caller) const;
    void validate(const olvista::ControlMessage& message, olvista::QUICStreamOpener sender,
                  bool hasTransferAdapter, bool hasMediaConnection) const;
    // Ends the session connection at once; the adapter and media connection close in tasks of
    // their own on `executor`.
    void cancel(const asio::any_io_executor& executor) const;
    // The session is ending and only its close handshake runs from now on: the client's credential
    // is no longer required, so a client unpaired meanwhile still reads the close that says why.
    void beginClosing() const;

    // The kind rule: whether a kind may travel on this session at all.
    static bool kindIsAllowed(olvista::ControlMessageKind kind,
                              const olvista::AuthenticatedSessionCapabilities& capabilities,
                              bool hasTransferAdapter, bool hasMediaConnection);
    // The kinds that go to the transfer adapter when one is present.
    static bool isAdapterRouted(olvista::ControlMessageKind kind) noexcept;

private:
    asio::awaitable<void> ensureCurrent(std::uint64_t generation) const;
    asio::awaitable<void> ensureAuthorityAndNotCancelled() const;
};

}  // namespace kestrand
