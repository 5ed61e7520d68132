/*
 * Lets a session own its media through a `QUICMediaConnection`. The factory turns the session's
 * parameters into a validated connection configuration. Stream acceptance and close are passed
 * straight to that connection.
 */
#include "kestrand/quic-media/QUICMediaChannel.hpp"

#include "kestrand/quic-media/QUICVideoDatagramConnection.hpp"
#include "olvista/quic-media/QUICMediaDatagram.hpp"

namespace kestrand {

// The returned factory builds one connection, wrapped in a channel, for each call.
QUICSessionMediaChannel::Factory QUICMediaChannel::factory() {
    return [](Parameters parameters) -> std::shared_ptr<QUICSessionMediaChannel> {
        // Copied before the call: the executor is moved from this local while the other argument
        // still reads `parameters`, and the order in which arguments are evaluated is unspecified.
        auto executor = parameters.executor;
        return std::make_shared<QUICMediaChannel>(
            QUICMediaConnection::make(std::move(executor), mediaConnectionConfiguration(parameters)));
    };
}

QUICMediaConnection::Configuration QUICMediaChannel::mediaConnectionConfiguration(
    const Parameters& parameters) {
    const auto& registry = parameters.registry;
    const auto& capabilities = parameters.capabilities;
    const auto videoCodec = capabilities.selectedVideoCodec();
    const auto audioCodec = capabilities.selectedAudioCodec();
    // The transport is handed over only when some media kind uses datagrams. That way `make`
    // rejects a configuration only when datagrams are enabled with no transport present.
    const bool usesDatagrams = parameters.usesVideoDatagrams || parameters.usesAudioDatagrams;
    return QUICMediaConnection::Configuration{
        .generation = registry.generation(),
        .localRole = parameters.localRole,
        .isCurrent = parameters.isCurrent,
        .sendControl = parameters.sendControl,
        .onFailure = parameters.onFailure,
        .openStream = parameters.openStream,
        .channelIdentities = parameters.channelIdentities,
        .datagramTransport = usesDatagrams ? parameters.datagramTransport : std::nullopt,
        .clock = parameters.clock,
        .usesVideoDatagrams = parameters.usesVideoDatagrams,
        .usesAudioDatagrams = parameters.usesAudioDatagrams,
        .selectedFeatures = capabilities.selectedFeatures(),
        .surfaceEpochRegistry =
            olvista::QUICVideoSurfaceEpochRegistry::make(registry.sessionIdentifier(), registry.generation()),
        .pulledWindowDatagramLimits = QUICVideoDatagramConnection::defaultLimits(),
        .registry = registry,
        .videoSender = olvista::QUICVideoConfigurationSender(
            registry.generation(), olvista::QUICMediaSurface::display, nullptr, videoCodec),
        .videoReceiver = olvista::QUICVideoConfigurationReceiver(
            registry.generation(), olvista::QUICMediaSurface::display, nullptr, videoCodec),
        .audioSender = audioCodec
                           ? std::optional<olvista::QUICAudioConfigurationSender>(
                                 olvista::QUICAudioConfigurationSender(registry.generation(), *audioCodec))
                           : std::nullopt,
    };
}

// Awaits the connection's handling of the stream, which for a media stream lasts until that stream
// ends.
asio::awaitable<void> QUICMediaChannel::acceptStream(olvista::QUICStreamHeader header,
                                                     QUICTransferStream stream) {
    auto accepting = connection_->acceptStream(std::move(header), std::move(stream));
    co_await std::move(accepting);
}

asio::awaitable<void> QUICMediaChannel::close() {
    auto closing = connection_->close();
    co_await std::move(closing);
}

}  // namespace kestrand
