/*
 * Adapts a `QUICMediaConnection` to the media port interface. Video configuration, video frames,
 * control messages, start and close all forward to the connection, with `std::nullopt` for the
 * second argument where the connection takes one. Audio is not carried.
 */
#include "kestrand/locked-session/AuthenticatedQUICMediaPort.hpp"

#include "kestrand/quic-session/QUICApplicationTransportError.hpp"

namespace kestrand {
namespace {

class MediaConnectionPort final : public AuthenticatedQUICMediaPort {
public:
    explicit MediaConnectionPort(std::shared_ptr<QUICMediaConnection> connection)
        : connection_(std::move(connection)) {}

    asio::awaitable<void> start(QUICMediaConnection::Handlers handlers) override {
        // The connection's operation is obtained first and then awaited. The `connection_` shared
        // pointer keeps the connection alive for as long as the port exists.
        auto op = connection_->start(std::move(handlers));
        co_await std::move(op);
    }
    asio::awaitable<void> configureVideo(olvista::control_message::StreamConfig configuration) override {
        auto op = connection_->configureVideo(std::move(configuration), std::nullopt);
        co_await std::move(op);
    }
    asio::awaitable<bool> sendVideo(olvista::VideoFramePayload frame) override {
        auto op = connection_->sendVideo(std::move(frame), std::nullopt);
        co_return co_await std::move(op);
    }
    asio::awaitable<void> sendAudio(olvista::AudioFramePayload, bool) override {
        // Refuses every audio frame with `unsupportedMessage`. The `co_return` makes this a
        // coroutine, so the throw happens when the result is awaited.
        throw QUICApplicationTransportError(QUICApplicationTransportError::Code::unsupportedMessage);
        co_return;
    }
    // Both audio state calls complete at once without any effect.
    asio::awaitable<void> setAudioStreaming(bool) override { co_return; }
    asio::awaitable<void> receiveSystemAudioState(bool) override { co_return; }
    asio::awaitable<bool> receive(olvista::QUICControlMessage message) override {
        auto op = connection_->receive(std::move(message));
        // The connection's answer tells the session transport whether the message was consumed
        // there or must be routed further.
        co_return co_await std::move(op);
    }
    asio::awaitable<void> close() override {
        auto op = connection_->close();
        co_await std::move(op);
    }

private:
    std::shared_ptr<QUICMediaConnection> connection_;
};

}  // namespace

// Each call wraps the given connection in a new port.
std::shared_ptr<AuthenticatedQUICMediaPort> AuthenticatedQUICMediaPort::over(
    std::shared_ptr<QUICMediaConnection> connection) {
    return std::make_shared<MediaConnectionPort>(std::move(connection));
}

}  // namespace kestrand
