#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrand/quic-transport/QUICProbeSessionLifetime.hpp"
#include "kestrand/quic-transport/QUICTransferStreamTransport.hpp"
#include "kestrand/quic-transport/SessionByteTransport.hpp"
#include "platform/async/Task.hpp"

namespace kestrand {

// Adapts one bidirectional QUIC stream (the interactive stream) to the connection-shaped
// SessionByteTransport: one send and one receive in flight, bounded sizes, a terminal error recorded
// once and reported to the connection. Every call runs on the connection's executor; stream
// operations run in their own tasks, which hold the transport weakly.
class QUICNativeStreamTransport : public std::enable_shared_from_this<QUICNativeStreamTransport> {
public:
    // The largest control payload plus a record header and a stream header.
    static constexpr std::size_t maximumSendByteCount = 4'194'304 + 24 + 48;
    static constexpr std::size_t receiveChunkByteCount = 65'536;

    struct Implementations {
        std::string endpointDescription;
        std::function<std::optional<platform::NetPath>()> currentPath;
        std::function<asio::awaitable<void>(std::vector<std::uint8_t>)> send;
        std::function<asio::awaitable<QUICNativeStreamReceive>(std::size_t)> receive;
        std::function<void()> cancel;
        std::function<void(const platform::NetError&)> onFailure;
        std::function<bool()> isCurrent;
        std::optional<std::vector<std::uint8_t>> initialReceiveBytes;
    };

    static std::shared_ptr<QUICNativeStreamTransport> make(asio::any_io_executor executor,
                                                           Implementations implementations);

    SessionByteTransport makeSessionByteTransport();
    void setStateHandler(SessionByteTransport::StateHandler handler);
    void start();
    void send(std::vector<std::uint8_t> bytes, SessionByteTransport::SendCompletion completion);
    void receive(SessionByteTransport::ReceiveCompletion completion);
    void sendDidComplete(std::uint64_t identifier, std::optional<platform::NetError> error);
    void receiveDidComplete(std::uint64_t identifier, std::optional<QUICNativeStreamReceive> result,
                            std::optional<platform::NetError> error);
    bool ensureUsable();
    void cancel();
    void fail(const platform::NetError& error);

    const std::shared_ptr<QUICProbeSessionLifetime>& lifetime() const { return lifetime_; }
    const std::optional<platform::NetError>& terminalError() const { return terminalError_; }

private:
    QUICNativeStreamTransport(asio::any_io_executor executor, Implementations implementations)
        : executor_(std::move(executor)), implementations_(std::move(implementations)) {}
    void report(const SessionByteTransport::StateHandler& handler) const;

    asio::any_io_executor executor_;
    Implementations implementations_;
    std::shared_ptr<QUICProbeSessionLifetime> lifetime_ = QUICProbeSessionLifetime::make();
    SessionByteTransport::StateHandler stateHandler_;
    bool isStarted_ = false;
    std::optional<platform::NetError> terminalError_;
    std::uint64_t nextIdentifier_ = 0;
    std::optional<std::uint64_t> sendIdentifier_;
    std::optional<std::uint64_t> receiveIdentifier_;
    SessionByteTransport::SendCompletion sendCompletion_;
    SessionByteTransport::ReceiveCompletion receiveCompletion_;
    std::optional<platform::Task<void>> sendTask_;
    std::optional<platform::Task<void>> receiveTask_;
};

// A task's error as a platform error: platform errors pass, cancellation is ECANCELED, the rest EIO.
platform::NetError platformErrorFor(const std::exception_ptr& error);

}  // namespace kestrand
