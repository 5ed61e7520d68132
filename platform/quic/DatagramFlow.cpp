#include "platform/quic/DatagramFlow.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>

#include "platform/quic/QuicConnection.hpp"

namespace platform {

void DatagramFlow::settle(State state, std::exception_ptr error) {
    if (state_ == State::failed || state_ == State::cancelled) {
        return;
    }
    state_ = state;
    error_ = error;
    auto waiters = std::move(readyWaiters_);
    readyWaiters_.clear();
    for (auto& waiter : waiters) {
        if (state == State::ready) {
            waiter->resume();
        } else {
            waiter->fail(error);
        }
    }
    if (state != State::ready) {
        auto outgoing = std::move(outgoing_);
        outgoing_.clear();
        for (auto& datagram : outgoing) {
            datagram.done->fail(error);
        }
        if (state == State::cancelled) {
            incoming_.finish();
        } else {
            incoming_.fail(error);
        }
    }
}

asio::awaitable<void> DatagramFlow::establishmentReport() {
    auto connection = connection_.lock();
    if (state_ == State::ready) {
        co_return;
    }
    if (state_ != State::preparing) {
        std::rethrow_exception(error_);
    }
    auto waiter = Waiter<void>::make();
    readyWaiters_.push_back(waiter);
    std::function<void()> remove = [this, raw = waiter.get()] {
        std::erase_if(readyWaiters_, [raw](const auto& w) { return w.get() == raw; });
    };
    co_await waiter->wait(std::move(remove));
}

std::size_t DatagramFlow::usableDatagramFrameSize() const {
    auto connection = connection_.lock();
    if (!connection || connection->conn_ == nullptr || state_ != State::ready) {
        return 0;
    }
    const auto* remote = ngtcp2_conn_get_remote_transport_params(connection->conn_);
    return remote == nullptr ? 0 : fitDatagramPayload(remote->max_datagram_frame_size);
}

std::size_t DatagramFlow::maximumDatagramSize() const {
    auto connection = connection_.lock();
    if (!connection || connection->conn_ == nullptr || state_ != State::ready) {
        return 0;
    }
    // A short-header packet: 1 flags byte, the destination connection ID, up to 4 bytes of packet
    // number, and the 16-byte AEAD tag around the frame.
    const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(connection->conn_);
    const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(connection->conn_)->datalen + 4 + 16;
    return path > overhead ? fitDatagramPayload(path - overhead) : 0;
}

std::size_t DatagramFlow::maximumPayloadSize() const {
    const std::size_t byFrame = usableDatagramFrameSize();
    const std::size_t byPacket = maximumDatagramSize();
    if (byFrame > 0 && byPacket > 0) {
        return std::min(byFrame, byPacket);
    }
    return std::max(byFrame, byPacket);
}

asio::awaitable<void> DatagramFlow::send(std::vector<std::uint8_t> bytes) {
    auto connection = connection_.lock();
    if (!connection) {
        throw NetError(NetError::Domain::posix, ECONNABORTED, "connection gone");
    }
    if (state_ != State::ready) {
        if (state_ == State::preparing) {
            throw NetError(NetError::Domain::posix, ENOTCONN, "datagrams are not ready");
        }
        std::rethrow_exception(error_);
    }
    if (bytes.size() > maximumPayloadSize()) {
        throw NetError(NetError::Domain::posix, EMSGSIZE, "datagram too large");
    }
    // A task that is already cancelled sends nothing.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
        throw olvista::cancellationError();
    }
    // With nothing queued before it, the datagram goes into a packet at once instead of waiting for
    // a write pass of its own, and the packet leaves with the endpoint's next batch; a sender that
    // awaits each datagram thus fills the batch instead of costing an executor turn and a system
    // call per datagram. Only when congestion holds it back does it queue (and can be withdrawn).
    if (outgoing_.empty() && connection->writeDatagramDirectly(bytes)) {
        co_return;
    }
    if (state_ != State::ready) {
        std::rethrow_exception(error_);
    }
    auto waiter = Waiter<void>::make();
    outgoing_.push_back({std::move(bytes), waiter});
    connection->schedulePackets();
    // A cancelled send takes its datagram back out of the queue: datagrams are unreliable anyway,
    // and a caller that gives up on a blocked send would otherwise grow the queue without a cap.
    std::function<void()> withdraw = [weak = std::weak_ptr<QuicConnection>(connection), raw = waiter.get()] {
        if (auto owner = weak.lock()) {
            std::erase_if(owner->datagrams_->outgoing_,
                          [raw](const Outgoing& datagram) { return datagram.done.get() == raw; });
        }
    };
    connection.reset();
    co_await waiter->wait(std::move(withdraw));
}

asio::awaitable<std::vector<std::uint8_t>> DatagramFlow::receive() {
    auto connection = connection_.lock();
    auto next = co_await incoming_.pop();
    if (!next) {
        throw NetError(NetError::Domain::posix, ECANCELED, "connection cancelled");
    }
    co_return std::move(*next);
}

}  // namespace platform
