#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "kestrand/quic-media/QUICMediaConnection.hpp"
#include "kestrand/quic-session/QUICSessionMediaChannel.hpp"
#include "kestrand/quic-transport/QUICTransferStreamTransport.hpp"
#include "olvista/quic-session/QUICStreamHeader.hpp"

namespace kestrand {

// The session's media channel served by a media connection. The session decides when a media
// connection may be made and prepares the datagram service; this only turns the session's
// parameters into the media connection and forwards to it.
class QUICMediaChannel final : public QUICSessionMediaChannel {
public:
    explicit QUICMediaChannel(std::shared_ptr<QUICMediaConnection> connection)
        : connection_(std::move(connection)) {}

    // The factory a session's owner installs to get real media connections.
    static Factory factory();

    // The values a new media connection receives from its session.
    static QUICMediaConnection::Configuration mediaConnectionConfiguration(const Parameters& parameters);

    asio::awaitable<void> acceptStream(olvista::QUICStreamHeader header, QUICTransferStream stream) override;
    asio::awaitable<void> close() override;

    const std::shared_ptr<QUICMediaConnection>& connection() const noexcept { return connection_; }

private:
    std::shared_ptr<QUICMediaConnection> connection_;
};

}  // namespace kestrand
