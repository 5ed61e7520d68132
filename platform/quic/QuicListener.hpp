#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/async/AsyncQueue.hpp"
#include "platform/network/InterfaceTable.hpp"
#include "platform/network/NetError.hpp"
#include "platform/quic/QuicAddressValidator.hpp"
#include "platform/quic/QuicConnection.hpp"
#include "platform/quic/QuicOptions.hpp"
#include "platform/quic/SpentRetryTokens.hpp"
#include "platform/quic/UdpEndpoint.hpp"

namespace platform {

// A QUIC server on one UDP port. Each new client becomes an unstarted QuicConnection handed to the
// handler of `run`; the handler starts it or lets it go, and a connection left unstarted when its
// handler returns is turned away (with CONNECTION_REFUSED, or silently: ListenerParameters::turnAway)
// and forgotten. Connections beyond the capacity
// are refused statelessly. As the parameters ask, a new client first proves its address with a
// Retry (see QuicAddressValidator; a Retry token that does not hold is refused with INVALID_TOKEN).
// A Retry token starts one connection at most: once it has, it is refused like an invalid one for
// the rest of its life, unless that connection was refused before it started (the handler turned
// it away), which hands the token back for the client's next Initial. Initials the client sends
// again reach the connection they started, as long as it lives. Packets from interfaces the
// restrictions exclude are dropped. Use on the listener's executor.
class QuicListener : public std::enable_shared_from_this<QuicListener> {
public:
    struct State {
        enum class Kind { setup, waiting, ready, failed, cancelled };
        Kind kind = Kind::setup;
        std::optional<NetError> error;
    };
    // What the listener answered without creating a connection.
    struct Statistics {
        std::uint64_t retriesSent = 0;
        std::uint64_t invalidTokensRefused = 0;
        // Valid Retry tokens refused because they had started a connection already (one that was
        // not turned away unstarted); not counted among the invalid ones.
        std::uint64_t spentTokensRefused = 0;
        // Connections made (handed to the handler, or refused for want of a running handler).
        std::uint64_t connectionsAccepted = 0;
    };
    using Handler = std::function<asio::awaitable<void>(std::shared_ptr<QuicConnection>)>;

    // Binds the port (throws NetError) and becomes ready, or waiting while no interface the
    // restrictions allow is up.
    static std::shared_ptr<QuicListener> make(const asio::any_io_executor& executor,
                                              ListenerParameters parameters);
    ~QuicListener();

    // Called on the executor with the current state at once, and after every change.
    void onStateUpdate(std::function<void(const State&)> handler);
    const State& state() const { return state_; }
    std::optional<std::uint16_t> port() const;

    // Hands every accepted connection to `handler`, each in its own task, until the listener ends:
    // returns after `cancel`, throws the failure otherwise. Cancelling the task that runs it
    // cancels the listener. When the listener ends, the handlers still running are cancelled, and
    // `run` returns (or throws) only after every handler has returned. One `run` at a time.
    asio::awaitable<void> run(Handler handler);

    // Stops accepting and ends `run` (which cancels the handlers still running); connections already
    // handed out keep going unless their handler ends them.
    void cancel();

    // Connections accepted and not yet ended (including those waiting to be started).
    std::size_t connectionCount();
    const Statistics& statistics() const { return statistics_; }

    // Re-reads the interfaces (after a change) and moves between ready and waiting; so does every
    // connection it accepted.
    void interfacesChanged();

private:
    friend class QuicConnection;

    explicit QuicListener(const asio::any_io_executor& executor) : executor_(executor) {}
    // A connection it accepted was refused before it started.
    void refusedUnstarted(const QuicConnection& connection);
    void onUnrouted(UdpPacket& packet);
    void refuseStatelessly(const ngtcp2_pkt_hd& header, const UdpPacket& packet);
    bool requiresAddressValidation(std::size_t liveConnections) const;
    // Answers a client's first packet in a version we do not speak with the versions we do.
    void negotiateVersion(const UdpPacket& packet);
    void reply(const UdpPacket& packet, std::span<const std::uint8_t> bytes);
    bool admits(std::uint32_t interfaceIndex) const;
    void setState(State::Kind kind, std::optional<NetError> error = std::nullopt);
    static asio::awaitable<void> serve(std::weak_ptr<QuicListener> listener,
                                       std::shared_ptr<QuicConnection> connection, Handler handler);

    asio::any_io_executor executor_;
    ListenerParameters parameters_;
    std::shared_ptr<UdpEndpoint> endpoint_;
    QuicAddressValidator addressValidator_;
    SpentRetryTokens spentTokens_;
    Statistics statistics_;
    State state_;
    std::function<void(const State&)> stateHandler_;
    AsyncQueue<std::shared_ptr<QuicConnection>> accepted_;
    std::vector<std::weak_ptr<QuicConnection>> connections_;
    bool running_ = false;
};

}  // namespace platform
