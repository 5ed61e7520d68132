#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "platform/async/AsyncQueue.hpp"
#include "platform/async/Waiter.hpp"
#include "platform/network/NetError.hpp"

namespace platform {

class QuicConnection;

// The RFC 9221 datagrams of one connection. Ready once the handshake is done and the peer allows
// datagrams; failed when it does not or the connection ends. Use on the connection's executor.
class DatagramFlow {
public:
    enum class State { preparing, ready, failed, cancelled };

    State state() const { return state_; }
    // Waits until the flow is ready; throws the failure otherwise.
    asio::awaitable<void> establishmentReport();

    // The largest payload the peer's frame limit allows (0 before ready or when none).
    std::size_t usableDatagramFrameSize() const;
    // The largest payload that fits one packet on the current path (0 before ready).
    std::size_t maximumDatagramSize() const;
    // The smaller positive of the two: what `send` accepts.
    std::size_t maximumPayloadSize() const;

    // Completes when QUIC has taken the datagram into a packet: at once when nothing is queued and
    // congestion control lets it go, otherwise once a write pass takes it. Throws
    // NetError{posix, EMSGSIZE} for a datagram over `maximumPayloadSize`. A send cancelled before
    // that withdraws its datagram.
    asio::awaitable<void> send(std::vector<std::uint8_t> bytes);

    // The next datagram from the peer; throws when the connection ends.
    asio::awaitable<std::vector<std::uint8_t>> receive();

private:
    friend class QuicConnection;
    struct Outgoing {
        std::vector<std::uint8_t> bytes;
        std::shared_ptr<Waiter<void>> done;
    };
    explicit DatagramFlow(std::weak_ptr<QuicConnection> connection) : connection_(std::move(connection)) {}
    void settle(State state, std::exception_ptr error);

    std::weak_ptr<QuicConnection> connection_;
    State state_ = State::preparing;
    std::exception_ptr error_;
    std::vector<std::shared_ptr<Waiter<void>>> readyWaiters_;
    std::deque<Outgoing> outgoing_;
    AsyncQueue<std::vector<std::uint8_t>> incoming_;
    std::size_t incomingDropped_ = 0;
    static constexpr std::size_t maximumQueuedIncoming = 4096;
};

}  // namespace platform
