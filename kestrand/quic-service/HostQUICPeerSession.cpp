/*
 * Builds the host's peer session on a granted QUIC connection and links the session connection to
 * the native connection in both directions. Outbound, the session's configuration gets callbacks
 * that lock the native connection weakly to open streams, authorize channels and report failures,
 * throwing cancelled once it is gone. Inbound, the native connection's host-opened stream handlers
 * lock the session connection weakly and forward each stream to it. make must finish, including
 * the handshake preparation, before run; run and sendClose act on the session connection that make
 * created.
 */
#include "kestrand/quic-service/HostQUICPeerSession.hpp"

#include "kestrand/quic-media/NativeMediaDatagramTransport.hpp"
#include "kestrand/quic-media/QUICMediaChannel.hpp"
#include "kestrand/quic-transfers/QUICTransferConnection.hpp"
#include "kestrand/quic-transport/QUICNativeTransportError.hpp"
#include "olvista/framed/HostHandshake.hpp"

namespace kestrand {
namespace {

using Code = QUICInteractiveConnectionError::Code;
using olvista::QUICStreamOpener;

enum class Outbound { transfer, media, priority };

asio::awaitable<QUICTransferStream> openOn(std::weak_ptr<QUICNativeConnection> weak,
                                           olvista::QUICStreamHeader header, Outbound kind) {
    // The weak reference lets a stream request made after the connection is released fail as
    // cancelled instead of keeping the connection alive.
    auto connection = weak.lock();
    if (!connection)
        throw QUICInteractiveConnectionError(Code::cancelled);
    switch (kind) {
        case Outbound::transfer:
            co_return co_await connection->openTransferStream(header);
        case Outbound::media:
            co_return co_await connection->openMediaStream(header);
        case Outbound::priority:
            // Priority leaves the switch and is opened after it, so every enum value returns a
            // stream.
            break;
    }
    co_return co_await connection->openPriorityStream(header);
}

asio::awaitable<void> authorize(std::weak_ptr<QUICNativeConnection> weak) {
    auto connection = weak.lock();
    if (!connection)
        throw QUICInteractiveConnectionError(Code::cancelled);
    // If ensureUsable throws, the connection is never marked authenticated.
    connection->ensureUsable();
    connection->state()->markAuthenticated();
    co_return;
}

enum class Inbound { transfer, media, priority };

asio::awaitable<void> forward(std::weak_ptr<QUICSessionConnection> weak, Inbound kind,
                              olvista::QUICStreamHeader header, QUICTransferStream stream) {
    // A stream arriving after the session connection is gone fails as cancelled and is not
    // delivered.
    auto session = weak.lock();
    if (!session)
        throw QUICInteractiveConnectionError(Code::cancelled);
    switch (kind) {
        case Inbound::transfer:
            co_await session->acceptTransferStream(header, std::move(stream));
            break;
        case Inbound::media:
            co_await session->acceptMediaStream(header, std::move(stream));
            break;
        case Inbound::priority:
            co_await session->acceptPriorityStream(header, std::move(stream));
            break;
    }
}

}  // namespace

std::function<bool()> HostQUICPeerSession::authorityOn(std::function<bool()> admissionIsCurrent,
                                                       std::shared_ptr<QUICNativeConnectionState> state) {
    return [admissionIsCurrent = std::move(admissionIsCurrent), state = std::move(state)] {
        return admissionIsCurrent() && !state->terminalError();
    };
}

HostQUICPeerSession::TransportFailure HostQUICPeerSession::transportFailureOn(
    std::function<bool()> admissionIsCurrent, std::shared_ptr<QUICNativeConnectionState> state) {
    // Only the admission is asked here, not the whole authority: the authority already fails on
    // any terminal error, which would report every failure of the connection as a cancellation.
    return [admissionIsCurrent = std::move(admissionIsCurrent),
            state = std::move(state)]() -> std::optional<QUICInteractiveConnectionError> {
        // Admission is checked first, so a revoked grant reports cancelled even when the
        // connection also has a terminal error.
        if (!admissionIsCurrent())
            return QUICInteractiveConnectionError(Code::cancelled);
        if (const auto error = state->terminalError())
            return QUICInteractiveConnectionError::from(
                std::make_exception_ptr(QUICNativeTransportError(*error)));
        return std::nullopt;
    };
}

std::shared_ptr<HostQUICPeerSession> HostQUICPeerSession::make(const Offer& offer,
                                                               HostPeerSessionSetup setup) {
    // Interactive transport and path policy are not checked here; a missing connection,
    // configuration, exporter or admission test fails before anything is prepared or registered.
    if (!setup.connection || !setup.configuration || !setup.exporter || !setup.admissionIsCurrent)
        throw QUICInteractiveConnectionError(Code::invalidConfiguration);
    // Preparing first means a missing or changed client secret throws before any handler is
    // installed on the native connection.
    auto preparation = setup.configuration->makePreparation(*setup.exporter);

    const auto native = setup.connection;
    std::weak_ptr<QUICNativeConnection> weak = native;
    const auto state = native->state();
    // The session generation comes from the grant's configuration, not from setup.generation.
    const auto generation = setup.configuration->generation();
    QUICSessionConnection::Configuration configuration;
    configuration.transport = setup.interactive;
    configuration.generation = generation;
    configuration.clock = setup.clock;
    configuration.authorityIsCurrent = authorityOn(setup.admissionIsCurrent, state);
    configuration.credentialIsCurrent = preparation.credentialIsCurrent;
    configuration.pathPolicy = setup.pathPolicy;
    configuration.authorizeSessionChannels = [weak] { return authorize(weak); };
    // Cancelling the parent cancels the whole native connection state, not just this session.
    configuration.cancelParent = [state] { state->cancel(); };
    configuration.transportFailure = transportFailureOn(setup.admissionIsCurrent, state);
    // Tells the connection's outbound admission whether the interactive stream has queued work, so
    // it can weigh it against other outbound traffic.
    configuration.onSendPressureChange = [state](bool value) {
        state->outboundAdmission()->setHasInteractiveWork(value);
    };
    configuration.openTransferStream = [weak](olvista::QUICStreamHeader header) {
        return openOn(weak, header, Outbound::transfer);
    };
    configuration.openMediaStream = [weak](olvista::QUICStreamHeader header) {
        return openOn(weak, header, Outbound::media);
    };
    configuration.openPriorityStream = [weak](olvista::QUICStreamHeader header) {
        return openOn(weak, header, Outbound::priority);
    };
    configuration.mediaDatagramTransport = makeNativeMediaDatagramTransport(native);
    configuration.handshake.emplace(std::move(preparation.handshake));
    // An Offer without factories falls back to the real transfer connection and media channel.
    configuration.makeTransferChannel = offer.makeTransferChannel
                                            ? offer.makeTransferChannel
                                            : QUICTransferConnection::sessionChannelFactory();
    configuration.makeMediaChannel =
        offer.makeMediaChannel ? offer.makeMediaChannel : QUICMediaChannel::factory();

    // The constructor is private, so make_shared cannot reach it and the object is created with
    // new.
    std::shared_ptr<HostQUICPeerSession> self(new HostQUICPeerSession());
    self->interactive_ = setup.interactive;
    std::weak_ptr<HostQUICPeerSession> weakSelf = self;
    QUICSessionConnection::Handlers handlers;
    handlers.onHostAdmission = setup.onHostAdmission;
    handlers.onAuthenticated =
        [weakSelf, onAuthenticated = setup.onAuthenticated](
            std::shared_ptr<QUICSessionConnection>,
            olvista::AuthenticatedSessionCapabilities capabilities) -> asio::awaitable<void> {
        // The session is held weakly here to avoid a cycle through its own connection; if it is
        // gone when authentication completes, the callback throws cancelled.
        auto session = weakSelf.lock();
        if (!session)
            throw QUICInteractiveConnectionError(Code::cancelled);
        // selectsAudioCodec is true exactly when the capabilities carry a selected audio codec;
        // the capabilities are also passed whole.
        HostPeerAuthentication authentication{capabilities.clientIdentifier(), capabilities.hostIdentifier(),
                                              capabilities.selectedAudioCodec().has_value(), capabilities};
        co_await onAuthenticated(std::move(session), std::move(authentication));
    };
    handlers.onControl = setup.onControl;
    // Only the error's code reaches the service's close callback.
    handlers.onClose = [onClose = setup.onClose](QUICInteractiveConnectionError error) {
        return onClose(error.code);
    };
    self->connection_ =
        QUICSessionConnection::make(offer.executor, std::move(configuration), std::move(handlers));

    // The inbound handlers are installed only after the session connection exists, so each weak
    // reference points at it from the first stream on.
    std::weak_ptr<QUICSessionConnection> weakSession = self->connection_;
    native->setTransferHandler(QUICStreamOpener::host,
                               [weakSession](olvista::QUICStreamHeader h, QUICTransferStream s) {
                                   return forward(weakSession, Inbound::transfer, h, std::move(s));
                               });
    native->setMediaHandler(QUICStreamOpener::host,
                            [weakSession](olvista::QUICStreamHeader h, QUICTransferStream s) {
                                return forward(weakSession, Inbound::media, h, std::move(s));
                            });
    native->setPriorityHandler(QUICStreamOpener::host,
                               [weakSession](olvista::QUICStreamHeader h, QUICTransferStream s) {
                                   return forward(weakSession, Inbound::priority, h, std::move(s));
                               });
    return self;
}

std::optional<platform::NetPath> HostQUICPeerSession::currentPath() const {
    // Without an interactive transport the path is unknown.
    return interactive_ ? interactive_->currentPath() : std::nullopt;
}

HostQUICPeerSession::Factory HostQUICPeerSession::factory(Offer offer) {
    // The offer is shared by every session the factory builds; each call makes an independent
    // session from its own setup.
    return [offer = std::move(offer)](HostPeerSessionSetup setup) -> std::shared_ptr<HostPeerSession> {
        return make(offer, std::move(setup));
    };
}

asio::awaitable<void> HostQUICPeerSession::run() {
    // Copying the pointer keeps the session connection alive across the suspension even if the
    // session object is released meanwhile.
    auto connection = connection_;
    co_await connection->run();
}

asio::awaitable<void> HostQUICPeerSession::sendClose(olvista::Termination termination) {
    using Kind = olvista::ControlMessage::Kind;
    auto connection = connection_;
    // A single close message with the handshake close identifier and end-of-session intent carries
    // the termination.
    std::vector<olvista::QUICControlMessage> messages{
        olvista::QUICControlMessage{olvista::ControlMessage::make<Kind::close>(
            olvista::control_message::Close{.identifier = olvista::HostHandshake::handshakeCloseIdentifier,
                                            .intent = olvista::CloseIntent::endSession,
                                            .termination = std::move(termination)})}};
    co_await connection->send(std::move(messages));
}

}  // namespace kestrand
