#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrand/quic-media/QUICMediaConnection.hpp"
#include "kestrand/quic-media/QUICMediaDatagramTransport.hpp"
#include "kestrand/quic-transport/QUICChannelIdentityRegistry.hpp"
#include "kestrand/quic-transport/QUICTransferStreamTransport.hpp"
#include "olvista/messages/StreamConfiguration.hpp"
#include "olvista/quic-session/QUICReliableChannelRegistry.hpp"

namespace kestrand {

// What the media channel reads of the session's capabilities.
struct QUICMediaSessionCapabilities {
    std::vector<std::string> selectedFeatures;
    olvista::control_message::VideoCodec selectedVideoCodec = olvista::control_message::VideoCodec::h264;
    std::optional<olvista::SystemAudioCodec> selectedAudioCodec;
};

// What the media channel needs of the session connection that owns it.
struct QUICSessionMediaHooks {
    asio::any_io_executor executor;
    olvista::ProtocolClock clock = olvista::ProtocolClock::continuous();
    // The session-current test every channel gets.
    std::function<bool()> isCurrent;
    // The session's authorization check with the path; throws (and may end the session) when it fails.
    std::function<asio::awaitable<void>()> ensureAuthorized;
    // Present once the session is authenticated.
    std::function<std::optional<QUICMediaSessionCapabilities>()> capabilities;
    std::function<bool()> hasInteractiveConnection;
    // The interactive connection's media registry.
    std::function<asio::awaitable<olvista::QUICReliableChannelRegistry>(olvista::QUICStreamOpener)>
        makeMediaRegistry;
    // The session's one channel identity registry for this registry and role.
    std::function<std::shared_ptr<QUICChannelIdentityRegistry>(const olvista::QUICReliableChannelRegistry&,
                                                               olvista::QUICStreamOpener)>
        identityRegistry;
    // Ends the session with the error (mapped by the session); returns the recorded terminal error.
    std::function<asio::awaitable<std::exception_ptr>(std::exception_ptr)> terminate;
    // Runs a callback the session tracks until its teardown.
    std::function<asio::awaitable<void>(std::function<asio::awaitable<void>()>)> runTracked;
    // Sends one control message on the session; fails with closed once the session is gone.
    std::function<asio::awaitable<void>(olvista::QUICControlMessage)> sendControl;
    // The session's handling of a media failure (it ends the session).
    std::function<asio::awaitable<void>(std::exception_ptr)> mediaDidFail;
    std::function<asio::awaitable<QUICTransferStream>(olvista::QUICStreamHeader)> openMediaStream;
    std::optional<QUICMediaDatagramTransport> mediaDatagramTransport;
};

// The media half of a session's channels: creates the session's one media connection once the
// client is authenticated, hands it the streams the client opens, and closes it at teardown.
class QUICSessionMediaChannel {
public:
    explicit QUICSessionMediaChannel(QUICSessionMediaHooks hooks) : hooks_(std::move(hooks)) {}

    // Nothing without a media stream opener. Fails with notAuthenticated before authentication
    // and invalidConfiguration for a second creation.
    asio::awaitable<std::shared_ptr<QUICMediaConnection>> makeMediaConnection(
        olvista::QUICStreamOpener localRole);
    // Any failure ends the session.
    asio::awaitable<void> acceptMediaStream(olvista::QUICStreamHeader header, QUICTransferStream stream);
    // Teardown: closes the media connection, if there is one.
    asio::awaitable<void> close();

    const std::shared_ptr<QUICMediaConnection>& mediaConnection() const noexcept { return mediaConnection_; }
    bool isCreatingMediaConnection() const noexcept { return isCreating_; }

    // Whether the selection sends video and audio as datagrams.
    static bool usesVideoDatagrams(const QUICMediaSessionCapabilities& capabilities);
    static bool usesAudioDatagrams(const QUICMediaSessionCapabilities& capabilities);

    // The values a new media connection receives from its session.
    static QUICMediaConnection::Configuration mediaConnectionConfiguration(
        const QUICSessionMediaHooks& hooks, olvista::QUICReliableChannelRegistry registry,
        std::shared_ptr<QUICChannelIdentityRegistry> identities, olvista::QUICStreamOpener localRole,
        const QUICMediaSessionCapabilities& capabilities, bool videoDatagrams, bool audioDatagrams);

private:
    asio::awaitable<std::exception_ptr> prepareDatagrams(olvista::QUICStreamOpener localRole);
    asio::awaitable<std::shared_ptr<QUICMediaConnection>> create(olvista::QUICStreamOpener localRole,
                                                                 QUICMediaSessionCapabilities capabilities,
                                                                 bool videoDatagrams, bool audioDatagrams);

    QUICSessionMediaHooks hooks_;
    std::shared_ptr<QUICMediaConnection> mediaConnection_;
    bool isCreating_ = false;
};

}  // namespace kestrand
