#include "platform/quic/QuicStream.hpp"

#include <algorithm>

#include "platform/quic/QuicConnection.hpp"

namespace platform {

bool QuicStream::isLocal() const {
    const bool serverInitiated = (id_ & 0x1) != 0;
    return serverInitiated == isServer_;
}

QuicStream::~QuicStream() = default;

void QuicStream::wakeReader() {
    if (auto waiter = std::move(rxWaiter_)) {
        rxWaiter_.reset();
        waiter->resume();
    }
}

void QuicStream::failSends(const std::exception_ptr& error) {
    txError_ = error;
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& chunk : pending) {
        if (chunk.done) {
            chunk.done->fail(error);
        }
    }
}

void QuicStream::failAll(const std::exception_ptr& error) {
    if (!rxError_ && !(rxFin_ && rxRead_ == rx_.size())) {
        rxError_ = error;
    }
    failSends(error);
    sendClosed_ = true;
    inflight_.clear();
    if (auto waiter = std::move(rxWaiter_)) {
        rxWaiter_.reset();
        waiter->fail(error);
    }
}

void QuicStream::connectionEnded(const std::exception_ptr& error, bool cancelledHere) {
    failAll(error);
    if (cancelledHere) {
        // The side that cancelled the connection reads no more from it, as after a stream cancel:
        // failAll has recorded `error` for a stream with bytes left, so the next read fails with it.
        rx_.clear();
        rxRead_ = 0;
    }
}

asio::awaitable<StreamChunk> QuicStream::receive(std::size_t atLeast, std::size_t atMost) {
    auto self = shared_from_this();
    if (!canReceive()) {
        throw NetError(NetError::Domain::posix, EBADF, "this stream only sends");
    }
    atLeast = std::max<std::size_t>(atLeast, 1);
    atMost = std::max(atMost, atLeast);
    for (;;) {
        const std::size_t available = rx_.size() - rxRead_;
        // Bytes that arrived before the peer ended the connection are its last words (a close
        // acknowledgment sent right before the peer closed, say): they are read before the end is
        // reported. A reset, a stream cancel or this side's cancel of the connection discards the
        // unread bytes, so none are left then.
        if (rxError_ && available == 0) {
            std::rethrow_exception(rxError_);
        }
        if (available >= atLeast || rxFin_ || rxError_) {
            const std::size_t take = std::min(available, atMost);
            StreamChunk chunk;
            chunk.bytes.assign(rx_.begin() + static_cast<std::ptrdiff_t>(rxRead_),
                               rx_.begin() + static_cast<std::ptrdiff_t>(rxRead_ + take));
            rxRead_ += take;
            if (rxRead_ == rx_.size()) {
                rx_.clear();
                rxRead_ = 0;
            } else if (rxRead_ > 65536 && rxRead_ * 2 > rx_.size()) {
                rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(rxRead_));
                rxRead_ = 0;
            }
            chunk.isComplete = rxFin_ && rx_.size() == rxRead_;
            if (auto connection = connection_.lock()) {
                connection->releaseStreamCredit(*this, take);
            }
            co_return chunk;
        }
        auto connection = connection_.lock();
        if (!connection || connection->isTerminal()) {
            throw connection ? NetError(*connection->state().error)
                             : NetError(NetError::Domain::posix, ECONNABORTED, "connection gone");
        }
        if (rxWaiter_) {
            throw NetError(NetError::Domain::posix, EBUSY, "a receive is already waiting on this stream");
        }
        auto waiter = Waiter<void>::make();
        rxWaiter_ = waiter;
        connection.reset();
        std::function<void()> remove = [weak = weak_from_this(), raw = waiter.get()] {
            if (auto s = weak.lock(); s && s->rxWaiter_.get() == raw) {
                s->rxWaiter_.reset();
            }
        };
        co_await waiter->wait(std::move(remove));
    }
}

asio::awaitable<void> QuicStream::send(std::vector<std::uint8_t> bytes, bool endOfStream) {
    auto self = shared_from_this();
    if (!canSend()) {
        throw NetError(NetError::Domain::posix, EBADF, "this stream only receives");
    }
    if (txError_) {
        std::rethrow_exception(txError_);
    }
    auto connection = connection_.lock();
    if (!connection || connection->isTerminal()) {
        throw connection ? NetError(*connection->state().error)
                         : NetError(NetError::Domain::posix, ECONNABORTED, "connection gone");
    }
    if (finQueued_ || sendClosed_) {
        throw NetError(NetError::Domain::posix, EPIPE, "the stream's sending side is finished");
    }
    if (bytes.empty() && !endOfStream) {
        co_return;
    }
    auto waiter = Waiter<void>::make();
    TxChunk chunk;
    chunk.offset = nextOffset_;
    nextOffset_ += bytes.size();
    chunk.bytes = std::move(bytes);
    chunk.fin = endOfStream;
    chunk.done = waiter;
    finQueued_ = endOfStream;
    pending_.push_back(std::move(chunk));
    connection->schedulePackets();
    connection.reset();
    // A cancelled wait leaves the bytes queued: they are part of the stream already.
    co_await waiter->wait();
}

void QuicStream::cancel(std::uint64_t applicationCode) {
    auto connection = connection_.lock();
    const auto error =
        std::make_exception_ptr(NetError(NetError::Domain::posix, ECANCELED, "stream cancelled"));
    failAll(error);
    if (connection && connection->conn_ != nullptr && !connection->isTerminal()) {
        connection->discardUnreadBytes(*this);
        if (!closed_) {
            ngtcp2_conn_shutdown_stream(connection->conn_, id_, applicationCode);
        }
        connection->schedulePackets();
    } else {
        // A cancelled stream is read no more, whatever had arrived before the connection ended.
        rx_.clear();
        rxRead_ = 0;
    }
}

}  // namespace platform
