#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/async/Waiter.hpp"
#include "platform/network/NetError.hpp"

namespace platform {

class QuicConnection;

// What one receive returned: the bytes, and whether they end the stream (the peer's FIN arrives
// with the last bytes when it is known by then).
struct StreamChunk {
    std::vector<std::uint8_t> bytes;
    bool isComplete = false;
};

// One QUIC stream of a connection, opened here or by the peer. Use on the connection's executor.
// Every wait ends at once when its coroutine is cancelled (ECANCELED) and fails when the stream is
// reset or the connection ends.
class QuicStream : public std::enable_shared_from_this<QuicStream> {
public:
    std::int64_t id() const { return id_; }
    bool isBidirectional() const { return (id_ & 0x2) == 0; }
    bool isLocal() const;
    bool canSend() const { return isBidirectional() || isLocal(); }
    bool canReceive() const { return isBidirectional() || !isLocal(); }

    // Waits for at least `atLeast` bytes (at least one) or the end of the stream, then returns up to
    // `atMost`. Returns the remaining bytes with isComplete at the end; an empty complete chunk when
    // nothing is left. Throws NetError{posix, ECONNRESET, applicationCode} after a peer reset.
    // One receive at a time.
    asio::awaitable<StreamChunk> receive(std::size_t atLeast, std::size_t atMost);

    // Queues the bytes and completes once QUIC has taken all of them into packets (so flow control
    // holds the caller back); `endOfStream` sends FIN after them.
    asio::awaitable<void> send(std::vector<std::uint8_t> bytes, bool endOfStream);

    // Resets the stream both ways with `applicationCode` and fails the pending operations.
    void cancel(std::uint64_t applicationCode = 0);

    ~QuicStream();

private:
    friend class QuicConnection;
    struct TxChunk {
        std::vector<std::uint8_t> bytes;
        std::size_t written = 0;
        std::uint64_t offset = 0;  // stream offset of the first byte
        bool fin = false;
        std::shared_ptr<Waiter<void>> done;
    };

    QuicStream(std::weak_ptr<QuicConnection> connection, std::int64_t id, bool isServer)
        : connection_(std::move(connection)), id_(id), isServer_(isServer) {}

    bool hasPendingSend() const { return !pending_.empty() && !sendClosed_; }
    void wakeReader();
    void failAll(const std::exception_ptr& error);
    // The connection ended with `error`. Bytes that arrived before stay readable when the peer ended
    // it; when this side cancelled it (`cancelledHere`), they are dropped.
    void connectionEnded(const std::exception_ptr& error, bool cancelledHere);
    void failSends(const std::exception_ptr& error);

    std::weak_ptr<QuicConnection> connection_;
    std::int64_t id_;
    bool isServer_;

    // Receive side.
    std::vector<std::uint8_t> rx_;
    std::size_t rxRead_ = 0;
    bool rxFin_ = false;
    std::exception_ptr rxError_;
    std::shared_ptr<Waiter<void>> rxWaiter_;

    // Send side: `pending_` holds bytes not yet in packets; `inflight_` keeps written bytes alive
    // until acknowledged, since the QUIC library does not copy them.
    std::deque<TxChunk> pending_;
    std::deque<TxChunk> inflight_;
    std::uint64_t nextOffset_ = 0;
    std::uint64_t ackedUpTo_ = 0;
    bool finQueued_ = false;
    bool sendClosed_ = false;
    std::exception_ptr txError_;
    bool closed_ = false;
};

}  // namespace platform
