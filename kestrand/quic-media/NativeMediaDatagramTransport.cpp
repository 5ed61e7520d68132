/*
 * Builds the datagram service of a native host connection out of closures. `prepare` starts a
 * reader that drains and counts every inbound datagram, while the other closures size, admit and
 * send outbound datagrams through the connection. Every closure holds the connection only weakly
 * and throws QUICNativeTransportError closed once it is gone. The drain is shared by the copies of
 * `prepare`, and its reader task lives only as long as the drain does.
 */
#include "kestrand/quic-media/NativeMediaDatagramTransport.hpp"

#include "kestrand/quic-transport/QUICNativeConnection.hpp"
#include "platform/async/Task.hpp"

namespace kestrand {
namespace {

// Owns the reader of inbound datagrams; dropping it stops the reader.
struct InboundDrain {
    // Weak, so the drain never keeps the connection alive.
    std::weak_ptr<QUICNativeConnection> connection;
    std::shared_ptr<QUICInboundDatagramCount> count;
    platform::ScopedTask<void> reader;
    bool started = false;

    // Expiry is seen only between receives; a throw from a pending receive ends the loop, and
    // `start` swallows it.
    static asio::awaitable<void> read(std::weak_ptr<QUICNativeConnection> weak, platform::DatagramFlow* flow,
                                      std::shared_ptr<QUICInboundDatagramCount> count) {
        for (;;) {
            if (weak.expired()) {
                co_return;
            }
            auto bytes = co_await flow->receive();
            // Relaxed order is enough: the count is only a tally and orders nothing else.
            count->discarded.fetch_add(1, std::memory_order_relaxed);
        }
    }

    asio::awaitable<void> start() {
        if (started) {
            co_return;
        }
        auto native = connection.lock();
        if (!native) {
            throw QUICNativeTransportError(QUICNativeTransportError::Code::closed);
        }
        // The await lets another call of `start` run meanwhile, so `started` is checked again;
        // without it two readers would drain the same flow.
        auto* flow = co_await native->datagramFlow();
        if (started) {
            co_return;
        }
        started = true;
        auto executor = co_await asio::this_coro::executor;
        std::weak_ptr<QUICNativeConnection> weak = connection;
        // A capture-less coroutine lambda called at once: weak, flow and count are copied into its
        // coroutine frame, so the frame refers to nothing of this call or of the drain.
        auto body = [](std::weak_ptr<QUICNativeConnection> weak, platform::DatagramFlow* flow,
                       std::shared_ptr<QUICInboundDatagramCount> count) -> asio::awaitable<void> {
            try {
                co_await read(std::move(weak), flow, std::move(count));
            } catch (...) {
                // The connection ended: nothing more arrives.
            }
        }(weak, flow, count);
        // Assigning to `reader` ties the task's life to the drain.
        reader = platform::ScopedTask<void>(platform::Task<void>::start(executor, std::move(body)));
    }
};

}  // namespace

QUICMediaDatagramTransport makeNativeMediaDatagramTransport(
    std::shared_ptr<QUICNativeConnection> connection, std::shared_ptr<QUICInboundDatagramCount> inbound) {
    auto drain = std::make_shared<InboundDrain>();
    drain->connection = connection;
    drain->count = std::move(inbound);
    std::weak_ptr<QUICNativeConnection> weak = connection;
    QUICMediaDatagramTransport transport;
    // The closure keeps the drain alive; the first call starts the reader, later calls return at
    // once.
    transport.prepare = [drain]() -> asio::awaitable<void> { co_await drain->start(); };
    transport.maximumDatagramByteCount = [weak]() -> asio::awaitable<std::int64_t> {
        auto native = weak.lock();
        if (!native) {
            throw QUICNativeTransportError(QUICNativeTransportError::Code::closed);
        }
        const auto size = co_await native->maximumDatagramByteCount();
        co_return static_cast<std::int64_t>(size);
    };
    // Throws closed when the connection is gone, otherwise hands back the connection's sender
    // registration.
    transport.registerPulledWindowSender = [weak]() -> std::unique_ptr<PulledWindowDatagramAdmission> {
        auto native = weak.lock();
        if (!native) {
            throw QUICNativeTransportError(QUICNativeTransportError::Code::closed);
        }
        return native->registerPulledWindowDatagramSender();
    };
    transport.send = [weak](std::vector<std::uint8_t> bytes) -> asio::awaitable<void> {
        auto native = weak.lock();
        if (!native) {
            throw QUICNativeTransportError(QUICNativeTransportError::Code::closed);
        }
        co_await native->sendDatagram(std::move(bytes));
    };
    return transport;
}

}  // namespace kestrand
