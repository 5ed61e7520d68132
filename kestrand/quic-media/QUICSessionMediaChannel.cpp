/*
 * Builds and owns a session's single media connection. makeMediaConnection checks authorization
 * and the negotiated capabilities, decides whether video and audio travel as datagrams, and
 * readies the datagram transport when either does. It then has the session build a media registry
 * and an identity registry, and assembles the connection's configuration from the hooks.
 * acceptMediaStream hands each client-opened stream to that connection under the session's
 * tracking, and close tears the connection down. A missing or failing datagram service, or a
 * failed stream acceptance, ends the whole session through terminate before the error reaches the
 * caller.
 */
#include "kestrand/quic-media/QUICSessionMediaChannel.hpp"

#include <algorithm>

#include "kestrand/quic-session/QUICInteractiveConnectionError.hpp"
#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/quic-media/QUICMediaDatagram.hpp"

namespace kestrand {

using SessionCode = QUICInteractiveConnectionError::Code;

namespace {

// Exact string match over the selected feature names; an empty list always yields false.
bool contains(const std::vector<std::string>& features, std::string_view feature) {
    return std::find(features.begin(), features.end(), feature) != features.end();
}

}  // namespace

// Only the negotiated feature decides this; the video codec always has a value in the
// capabilities.
bool QUICSessionMediaChannel::usesVideoDatagrams(const QUICMediaSessionCapabilities& capabilities) {
    return contains(capabilities.selectedFeatures, olvista::ProtocolFeature::quicVideoDatagrams);
}

// Both a selected audio codec and the feature are needed, so the feature selected without a codec
// yields false.
bool QUICSessionMediaChannel::usesAudioDatagrams(const QUICMediaSessionCapabilities& capabilities) {
    return capabilities.selectedAudioCodec.has_value() &&
           contains(capabilities.selectedFeatures, olvista::ProtocolFeature::quicAudioDatagrams);
}

asio::awaitable<std::shared_ptr<QUICMediaConnection>> QUICSessionMediaChannel::makeMediaConnection(
    olvista::QUICStreamOpener localRole) {
    // Authorization is checked before the capabilities are read, so an unauthorized session throws
    // from the hook before it can reach notAuthenticated below.
    co_await hooks_.ensureAuthorized();
    auto capabilities = hooks_.capabilities();
    if (!capabilities) {
        throw QUICInteractiveConnectionError(SessionCode::notAuthenticated);
    }
    const bool videoDatagrams = usesVideoDatagrams(*capabilities);
    const bool audioDatagrams = usesAudioDatagrams(*capabilities);
    // A selection that needs datagrams the session cannot carry ends the session, unlike the later
    // checks, which only throw to the caller.
    if ((videoDatagrams || audioDatagrams) && !hooks_.mediaDatagramTransport) {
        auto error =
            std::make_exception_ptr(QUICInteractiveConnectionError(SessionCode::invalidConfiguration));
        {
            // The error recorded by terminate is ignored here; the invalidConfiguration error
            // built above is the one rethrown.
            auto awaited = hooks_.terminate(error);
            co_await std::move(awaited);
        }
        std::rethrow_exception(error);
    }
    // This runs after the datagram check, so a missing transport still ends the session even when
    // there is no stream opener.
    if (!hooks_.openMediaStream) {
        co_return nullptr;
    }
    // isCreating_ covers the suspensions inside create: a second call that arrives while the first
    // awaits is refused instead of building a second connection.
    if (mediaConnection_ || isCreating_ || !hooks_.hasInteractiveConnection()) {
        throw QUICInteractiveConnectionError(SessionCode::invalidConfiguration);
    }
    isCreating_ = true;
    std::exception_ptr failure;
    std::shared_ptr<QUICMediaConnection> created;
    // The failure is captured so that isCreating_ is cleared on the success path and the failure
    // path alike before anything is rethrown.
    try {
        created = co_await create(localRole, std::move(*capabilities), videoDatagrams, audioDatagrams);
    } catch (...) {
        failure = std::current_exception();
    }
    isCreating_ = false;
    if (failure) {
        std::rethrow_exception(failure);
    }
    // Stored only on success, so a failed creation leaves mediaConnection_ empty and a later call
    // may try again.
    mediaConnection_ = created;
    co_return created;
}

QUICMediaConnection::Configuration QUICSessionMediaChannel::mediaConnectionConfiguration(
    const QUICSessionMediaHooks& hooks, olvista::QUICReliableChannelRegistry registry,
    std::shared_ptr<QUICChannelIdentityRegistry> identities, olvista::QUICStreamOpener localRole,
    const QUICMediaSessionCapabilities& capabilities, bool videoDatagrams, bool audioDatagrams) {
    // The generation, the surface-epoch registry and the video and audio configuration endpoints
    // all take the registry's generation, so they agree. The transport is passed only when some
    // media uses datagrams. Video is bound to the display surface, and an audio sender exists only
    // when an audio codec was selected.
    return QUICMediaConnection::Configuration{
        .generation = registry.generation(),
        .localRole = localRole,
        .isCurrent = hooks.isCurrent,
        .sendControl = hooks.sendControl,
        .onFailure = hooks.mediaDidFail,
        .openStream = hooks.openMediaStream,
        .channelIdentities = identities,
        .datagramTransport = (videoDatagrams || audioDatagrams) ? hooks.mediaDatagramTransport : std::nullopt,
        .clock = hooks.clock,
        .usesVideoDatagrams = videoDatagrams,
        .usesAudioDatagrams = audioDatagrams,
        .selectedFeatures = capabilities.selectedFeatures,
        .surfaceEpochRegistry =
            olvista::QUICVideoSurfaceEpochRegistry::make(registry.sessionIdentifier(), registry.generation()),
        .pulledWindowDatagramLimits = QUICVideoDatagramConnection::defaultLimits(),
        .registry = registry,
        .videoSender =
            olvista::QUICVideoConfigurationSender(registry.generation(), olvista::QUICMediaSurface::display,
                                                  nullptr, capabilities.selectedVideoCodec),
        .videoReceiver =
            olvista::QUICVideoConfigurationReceiver(registry.generation(), olvista::QUICMediaSurface::display,
                                                    nullptr, capabilities.selectedVideoCodec),
        .audioSender =
            capabilities.selectedAudioCodec
                ? std::optional<olvista::QUICAudioConfigurationSender>(olvista::QUICAudioConfigurationSender(
                      registry.generation(), *capabilities.selectedAudioCodec))
                : std::nullopt,
    };
}

// Returns the failure instead of throwing it, so create can pass it to terminate outside a catch
// handler.
asio::awaitable<std::exception_ptr> QUICSessionMediaChannel::prepareDatagrams(
    olvista::QUICStreamOpener localRole) {
    std::exception_ptr failure;
    try {
        co_await hooks_.mediaDatagramTransport->prepare();
        // Authorization is checked again after each suspension, because the session may have lost
        // it while the transport was being prepared.
        co_await hooks_.ensureAuthorized();
        // Only the host role asks the transport for its datagram size.
        if (localRole == olvista::QUICStreamOpener::host) {
            // Asked only so that a missing datagram service fails here.
            const auto largest = co_await hooks_.mediaDatagramTransport->maximumDatagramByteCount();
            (void)largest;
            co_await hooks_.ensureAuthorized();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure;
}

asio::awaitable<std::shared_ptr<QUICMediaConnection>> QUICSessionMediaChannel::create(
    olvista::QUICStreamOpener localRole, QUICMediaSessionCapabilities capabilities, bool videoDatagrams,
    bool audioDatagrams) {
    if (videoDatagrams || audioDatagrams) {
        // Only a missing or failing datagram service ends the session from here.
        auto failure = co_await prepareDatagrams(localRole);
        // The session's recorded terminal error is thrown in preference; when terminate returns
        // null, invalidConfiguration takes its place.
        if (failure) {
            auto terminating = hooks_.terminate(failure);
            auto recorded = co_await std::move(terminating);
            std::rethrow_exception(recorded ? recorded
                                            : std::make_exception_ptr(QUICInteractiveConnectionError(
                                                  SessionCode::invalidConfiguration)));
        }
    }
    auto registry = co_await hooks_.makeMediaRegistry(localRole);
    // makeMediaRegistry suspends, so authorization is checked again before the identity registry
    // is fetched and the connection is built.
    co_await hooks_.ensureAuthorized();
    auto identities = hooks_.identityRegistry(registry, localRole);
    co_return QUICMediaConnection::make(
        hooks_.executor,
        mediaConnectionConfiguration(hooks_, std::move(registry), std::move(identities), localRole,
                                     capabilities, videoDatagrams, audioDatagrams));
}

// Every failure, including notAuthenticated before a connection exists, cancels the stream, ends
// the session, and is then rethrown.
asio::awaitable<void> QUICSessionMediaChannel::acceptMediaStream(olvista::QUICStreamHeader header,
                                                                 QUICTransferStream stream) {
    std::exception_ptr failure;
    try {
        co_await hooks_.ensureAuthorized();
        auto media = mediaConnection_;
        if (!hooks_.capabilities() || !media) {
            throw QUICInteractiveConnectionError(SessionCode::notAuthenticated);
        }
        // The lambda holds its own shared pointer to the connection, so the connection outlives
        // the tracked run even if the channel lets go of it.
        std::function<asio::awaitable<void>()> callback = [media, header, stream]() -> asio::awaitable<void> {
            auto accepting = media->acceptStream(header, stream);
            co_await std::move(accepting);
        };
        // runTracked lets the session wait for this acceptance at teardown.
        auto tracked = hooks_.runTracked(std::move(callback));
        co_await std::move(tracked);
        co_await hooks_.ensureAuthorized();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The stream is cancelled before the session is terminated, so it is not left open while
        // the terminate call is awaited.
        stream.cancel();
        {
            auto awaited = hooks_.terminate(failure);
            co_await std::move(awaited);
        }
        std::rethrow_exception(failure);
    }
}

// Does nothing when no connection was ever created.
asio::awaitable<void> QUICSessionMediaChannel::close() {
    if (auto media = mediaConnection_) {
        co_await media->close();
    }
}

}  // namespace kestrand
